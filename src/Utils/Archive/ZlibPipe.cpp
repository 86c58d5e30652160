/*
 * Wraps one z_stream per object, so zlib's types stay out of the header. Each Add points zlib at
 * the caller's block and calls it repeatedly, handing the output buffer to the writer after every
 * pass that produced bytes, until a pass leaves room in that buffer. What zlib still holds back
 * stays in the z_stream between calls, so blocks must arrive in stream order.
 */
#include "Utils/Archive/ZlibPipe.h"

#include <cstdint>
#include <vector>

#include <boost/any.hpp>
#include <zlib.h>

#include "ESS/Assert.h"
#include "ESS/Raise.h"

namespace Utils
{
    namespace
    {
        // The message alone tells failures apart; zlib's return code is not passed on.
        [[noreturn]] void ThrowZlib(const wchar_t* pMessage)
        {
            ESS::DoExceptionPayload<ZlibException>(ESS_LOCATION, pMessage, boost::any());
        }

        z_stream MakeZStream()
        {
            // Null allocator fields select zlib's default allocator. They must be set before
            // deflateInit or inflateInit, which read them.
            z_stream s{};
            s.zalloc = Z_NULL;
            s.zfree = Z_NULL;
            s.opaque = Z_NULL;
            return s;
        }
    } // namespace

    class ZlibDeflate::ZStream
    {
    public:
        ZStream(IBiWriterStream& writer, int bufferSize)
            : m_writer(writer), m_buff(static_cast<std::size_t>(bufferSize)), m_stream(MakeZStream()), m_finalize(false)
        {
            if (deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) != Z_OK)
                ThrowZlib(L"deflateInit");
        }

        ~ZStream() { deflateEnd(&m_stream); }

        void Add(const void* pData, int dataSize, bool finalize)
        {
            ESS_ASSERT(pData != 0 || dataSize == 0);
            ESS_ASSERT(dataSize > 0 || (dataSize == 0 && finalize));
            ESS_ASSERT(!m_buff.empty());
            ESS_ASSERT(!m_finalize);

            // Set before any output, so a writer that throws during the final block still leaves
            // the object closed to further blocks.
            m_finalize = finalize;
            // zlib never writes through next_in.
            m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(pData));
            m_stream.avail_in = static_cast<uInt>(dataSize);
            int ret = Z_OK;
            do
            {
                // A full buffer may mean that more output is waiting, so the loop goes round
                // again. With a 4-byte buffer and 8 bytes of output the passes give 4, 4 and 0;
                // the last may return Z_BUF_ERROR, which here only means nothing was left to do.
                m_stream.next_out = m_buff.data();
                m_stream.avail_out = static_cast<uInt>(m_buff.size());
                ret = deflate(&m_stream, finalize ? Z_FINISH : Z_NO_FLUSH);
                if (ret == Z_STREAM_ERROR)
                    ThrowZlib(L"deflate");
                const std::size_t produced = m_buff.size() - m_stream.avail_out;
                if (produced != 0)
                    m_writer.WriteBlock(m_buff.data(), static_cast<std::int64_t>(produced));
            } while (m_stream.avail_out == 0);

            if (finalize)
                ESS_ASSERT(ret == Z_STREAM_END);
            ESS_ASSERT(m_stream.avail_in == 0);
        }

    private:
        IBiWriterStream& m_writer;
        std::vector<Bytef> m_buff;
        // zlib's internal state points back to this struct, so it must keep its address after
        // deflateInit.
        z_stream m_stream;
        bool m_finalize;
    };

    class ZlibInflate::ZStream
    {
    public:
        ZStream(IBiWriterStream& writer, int bufferSize)
            : m_writer(writer), m_buff(static_cast<std::size_t>(bufferSize)), m_stream(MakeZStream()),
              m_finalized(false)
        {
            if (inflateInit(&m_stream) != Z_OK)
                ThrowZlib(L"inflateInit");
        }

        ~ZStream() { inflateEnd(&m_stream); }

        int Add(const void* pData, int dataSize, bool& finished)
        {
            ESS_ASSERT(pData != 0);
            ESS_ASSERT(dataSize > 0);
            ESS_ASSERT(!m_buff.empty());
            ESS_ASSERT(!m_finalized);

            m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(pData));
            m_stream.avail_in = static_cast<uInt>(dataSize);
            int ret = Z_OK;
            do
            {
                m_stream.next_out = m_buff.data();
                m_stream.avail_out = static_cast<uInt>(m_buff.size());
                ret = inflate(&m_stream, Z_NO_FLUSH);
                // Z_NEED_DICT counts as an error because no preset dictionary is ever supplied.
                if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR)
                    ThrowZlib(L"inflate error");
                if (ret == Z_STREAM_ERROR)
                    ThrowZlib(L"inflate");
                const std::size_t produced = m_buff.size() - m_stream.avail_out;
                if (produced != 0)
                    m_writer.WriteBlock(m_buff.data(), static_cast<std::int64_t>(produced));
            } while (m_stream.avail_out == 0 && ret != Z_STREAM_END);

            m_finalized = (ret == Z_STREAM_END);
            finished = m_finalized;
            // Short of the stream's end, a pass that leaves buffer room should have used up the
            // input, so leftover bytes are an error.
            if (m_stream.avail_in != 0 && !m_finalized)
                ThrowZlib(L"Block misalign!");
            // For a 100-byte block whose stream ends after 60 bytes, avail_in is 40 and the result
            // is 60.
            return dataSize - static_cast<int>(m_stream.avail_in);
        }

    private:
        IBiWriterStream& m_writer;
        std::vector<Bytef> m_buff;
        z_stream m_stream;
        bool m_finalized;
    };

    ZlibDeflate::ZlibDeflate(IBiWriterStream& writer, int bufferSize) : m_stream(new ZStream(writer, bufferSize))
    {
    }

    // Defined here, where ZStream is complete, because unique_ptr needs the full type to delete
    // it.
    ZlibDeflate::~ZlibDeflate() = default;

    void ZlibDeflate::Add(const void* pData, int dataSize, bool finalize)
    {
        m_stream->Add(pData, dataSize, finalize);
    }

    ZlibInflate::ZlibInflate(IBiWriterStream& writer, int bufferSize) : m_stream(new ZStream(writer, bufferSize))
    {
    }

    ZlibInflate::~ZlibInflate() = default;

    int ZlibInflate::Add(const void* pData, int dataSize, bool& finished)
    {
        return m_stream->Add(pData, dataSize, finished);
    }
} // namespace Utils
