/*
 * Forwards each call of the facade to the StlConnectionImpl it owns, which keeps the machine, the
 * timers and the parser out of the public header.
 */
#include "SessTranspLayer/StlConnection.h"

#include "SessTranspLayer/StlConnectionImpl.h"

namespace SessTranspLayer
{
    StlConnection::StlConnection(const StlConnectionParam& param, QmLogV2::Log& parentLog, IStl2Owner& owner,
                                 IStlTransport& transport)
        : m_impl(std::make_unique<StlConnectionImpl>(param, parentLog, owner, transport))
    {
    }

    // Defaulted here, where StlConnectionImpl is complete: unique_ptr cannot delete an incomplete
    // type.
    StlConnection::~StlConnection() = default;

    SrcId StlConnection::GetSrcId() const
    {
        return m_impl->GetSrcId();
    }

    bool StlConnection::IsConnected() const
    {
        return m_impl->IsConnected();
    }

    void StlConnection::Connect()
    {
        m_impl->Connect();
    }

    void StlConnection::Send(const Utils::ByteArray& data)
    {
        m_impl->Send(data);
    }

    void StlConnection::Disconnect()
    {
        m_impl->Disconnect();
    }

    StlStats StlConnection::GetStats() const
    {
        return m_impl->GetStats();
    }

    Utils::ByteArray StlConnection::GetRawPacketToSend(const Utils::ByteArray& data)
    {
        // cmdData is fixed here, and false keeps the packet out of the Tx log.
        return m_impl->GetRawPacketToSend(data, StlCmd::cmdData, false);
    }
}
