/*
 * Presents a FrameSocket as a channel handle for a polling transport, turning its results into the
 * interface's status numbers and SendDataRes values. No thread works behind it: the unsent rest of
 * a packet moves on only inside a later `Read` or `Write`.
 */
#include "common/SocketChannelHandle.h"

#include <system_error>
#include <vector>

#include "ESS/Assert.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"

namespace PlatformSim
{
    SocketChannelHandle::SocketChannelHandle(int fd, std::size_t buffLen) : m_socket(fd), m_buffLen(buffLen)
    {
        // The upper bound, with the size check in `Write`, keeps `TryWrite` from throwing
        // std::length_error.
        ESS_ASSERT(buffLen > 0 && buffLen <= FrameSocket::c_maxFrameSize);
    }

    std::size_t SocketChannelHandle::GetBuffLen()
    {
        return m_buffLen;
    }

    // The result of the flush can be ignored: if it fails, the socket is marked closed and
    // `TryRead` reports that below.
    VdiCommon::IChannelHandle::ReadResult SocketChannelHandle::Read()
    {
        // Reads are polled: this is where a write's queued remainder moves on.
        m_socket.Flush();
        ReadResult res;
        std::vector<uint8_t> frame;
        switch (m_socket.TryRead(frame))
        {
        case FrameSocket::ReadStatus::Frame:
            res.status = 0;
            // An empty packet leaves res.data as constructed, so only the status tells it from
            // nothing received.
            if (!frame.empty())
                res.data = Utils::ByteArray(frame.data(), frame.size());
            break;
        case FrameSocket::ReadStatus::Nothing:
            res.status = 2;
            break;
        case FrameSocket::ReadStatus::Closed:
            res.status = 1;
            break;
        }
        return res;
    }

    VdiCommon::SendDataRes SocketChannelHandle::Write(Utils::ByteArray const& data)
    {
        // Refused before the socket is touched, so the stream stays usable for shorter packets.
        if (data.Size() > m_buffLen)
            return VdiCommon::SendDataRes::Failed;
        const uint8_t* bytes = data.IsNull() ? nullptr : data.Data();
        switch (m_socket.TryWrite(bytes, data.Size()))
        {
        case FrameSocket::WriteStatus::Ok:
            return VdiCommon::SendDataRes::Ok;
        case FrameSocket::WriteStatus::WouldBlock:
            return VdiCommon::SendDataRes::TryLater;
        case FrameSocket::WriteStatus::Closed:
            break;
        }
        return VdiCommon::SendDataRes::Failed;
    }

    VdiCommon::CreateChannelFn SocketChannelMaker(std::string const& path, std::size_t buffLen)
    {
        // Path and length are captured by copy, since the function is called after this one has
        // returned.
        return [path, buffLen](QmLogV2::Log& log) -> std::unique_ptr<VdiCommon::IChannelHandle> {
            int fd;
            try
            {
                fd = ConnectUnix(path);
            }
            catch (std::system_error const&)
            {
                // Nobody listens yet: the next poll tries again, so no record.
                return nullptr;
            }
            log.Add(QmLogV2::g_info, "Connected to {}", path);
            return std::make_unique<SocketChannelHandle>(fd, buffLen);
        };
    }
}
