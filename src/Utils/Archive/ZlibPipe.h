#pragma once

// Push-style zlib streams (the zlib format: header, deflate data, Adler-32
// trailer). The caller hands in blocks; each stream runs them through zlib
// and passes every filled portion of its one output buffer to the writer,
// which must take the bytes before the call returns.
//
// ZlibDeflate: blocks until one with finalize set; zlib may keep data back
// until then, and only after it does the writer hold a complete stream. The
// final block may be empty, so an empty payload compresses too.
// ZlibInflate: blocks until the compressed stream ends; Add returns how many
// bytes of the block belonged to the stream, so the caller keeps the rest.
// Neither can be reset: a new stream needs a new object.
//
// One thread at a time per object; the writer runs on the caller's thread.
// Bad data throws ZlibException. Fatal: a null block, an empty block
// (except deflate's final one), a buffer size of 0, a block after the final
// one or after the stream's end, a finishing deflate that does not end.

#include <memory>

#include "ESS/Exception.h"
#include "Utils/Archive/BiWriterStream.h"

namespace Utils
{
    class ZlibException : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    class ZlibDeflate
    {
    public:
        // A negative bufferSize throws std::length_error.
        ZlibDeflate(IBiWriterStream& writer, int bufferSize);
        ~ZlibDeflate();

        ZlibDeflate(const ZlibDeflate&) = delete;
        ZlibDeflate& operator=(const ZlibDeflate&) = delete;

        // pData may be null only for an empty final block.
        void Add(const void* pData, int dataSize, bool finalize);

    private:
        class ZStream;
        std::unique_ptr<ZStream> m_stream;
    };

    class ZlibInflate
    {
    public:
        // A negative bufferSize throws std::length_error.
        ZlibInflate(IBiWriterStream& writer, int bufferSize);
        ~ZlibInflate();

        ZlibInflate(const ZlibInflate&) = delete;
        ZlibInflate& operator=(const ZlibInflate&) = delete;

        // Returns the bytes consumed: the whole block, or those up to the
        // stream's end; finished tells whether the end was reached.
        int Add(const void* pData, int dataSize, bool& finished);

    private:
        class ZStream;
        std::unique_ptr<ZStream> m_stream;
    };
} // namespace Utils
