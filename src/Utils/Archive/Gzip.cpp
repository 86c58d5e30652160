#include "Utils/Archive/Gzip.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <zlib.h>

namespace Utils
{
    namespace
    {
        // 32 KiB window with a gzip header and trailer.
        const int c_gzipWindowBits = 31;
        const int c_memLevel = 9;
        const std::size_t c_outBufferSize = 65536;

        // zlib counts input in 32-bit units; longer input is fed in slices.
        void FeedInput(z_stream& zs, const char*& next, std::size_t& left)
        {
            if (zs.avail_in != 0 || left == 0)
                return;
            const std::size_t slice = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
            zs.avail_in = static_cast<uInt>(slice);
            next += slice;
            left -= slice;
        }

        // Feeds the whole input and calls step into one output buffer, appending
        // what each call produced, while it answers Z_OK.
        template <class TStep>
        int Pump(z_stream& zs, const std::string& input, std::string& output, TStep step)
        {
            const char* next = input.data();
            std::size_t left = input.size();
            char outbuffer[c_outBufferSize];
            int ret = Z_OK;
            do
            {
                FeedInput(zs, next, left);
                zs.next_out = reinterpret_cast<Bytef*>(outbuffer);
                zs.avail_out = sizeof(outbuffer);
                ret = step(zs, left == 0);
                output.append(outbuffer, sizeof(outbuffer) - zs.avail_out);
            } while (ret == Z_OK);
            return ret;
        }

        // Ends the stream; throws when the last step (ret) did not reach the
        // stream end. zlib's message is read before the end releases the stream.
        void EndStream(z_stream& zs, int (*end)(z_streamp), int ret, const char* prefix)
        {
            const std::string failure = (ret == Z_STREAM_END) ? std::string()
                                                              : std::string(prefix) + std::to_string(ret) + ") " +
                                                                    (zs.msg != nullptr ? zs.msg : "N/A");
            end(&zs);
            if (ret != Z_STREAM_END)
                throw std::runtime_error(failure);
        }
    }

    std::string compress_gzip(const std::string& str, int compressionlevel)
    {
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        if (deflateInit2(&zs, compressionlevel, Z_DEFLATED, c_gzipWindowBits, c_memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed while compressing.");

        std::string outstring;
        const int ret = Pump(zs, str, outstring, [](z_stream& s, bool inputDone) {
            return deflate(&s, inputDone ? Z_FINISH : Z_NO_FLUSH);
        });

        EndStream(zs, deflateEnd, ret, "Exception during zlib compression: (");
        return outstring;
    }

    std::string decompress_gzip(const std::string& str)
    {
        if (str.empty())
            return std::string();

        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        if (inflateInit2(&zs, c_gzipWindowBits) != Z_OK)
            throw std::runtime_error("inflateInit2 failed while decompressing.");

        std::string outstring;
        const int ret = Pump(zs, str, outstring, [](z_stream& s, bool) { return inflate(&s, Z_NO_FLUSH); });

        // Every output call gets a fresh buffer, so a buffer error means the
        // input ran out inside the member: a truncated member is corrupt data.
        EndStream(zs, inflateEnd, ret, "Exception during zlib decompression: (");
        return outstring;
    }
}
