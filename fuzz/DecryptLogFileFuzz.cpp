// Fuzz target: the scrambled log file decoder, which reads log files a user
// is sent. The input is the file: it is decoded into an output beside it,
// in a folder of the target's own.
//
// Outcomes: the decoded text, or the header's error ("Bad size", "Bad
// header", "Bad version") for exactly the inputs whose header is short,
// foreign or of another version. Findings: any other result or text, an
// output that differs from the format's own decoding, an input changed by
// its decoding, a temporary file left behind, any exception or fatal
// assertion, a sanitizer report.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "FatalAsFinding.h"
#include "QmLogV2/Output/DecryptLogFile.h"
#include "ScratchDir.h"
#include "Support/LogzText.h"

namespace DecryptLogFileFuzzing
{
    namespace
    {
        namespace fs = boost::filesystem;

        void Check(bool cond)
        {
            if (!cond)
                std::abort();
        }

        std::string ReadAll(const fs::path& path)
        {
            std::ifstream in(path.string(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        std::size_t EntryCount(const fs::path& dir)
        {
            std::size_t n = 0;
            for (fs::directory_iterator it(dir), end; it != end; ++it)
                ++n;
            return n;
        }

        // The error the header alone calls for; empty for a good header.
        std::string HeaderError(const std::string& bytes)
        {
            const std::string& header = LogzText::c_header;
            if (bytes.size() < header.size())
                return "Bad size";
            if (bytes.compare(0, 4, header, 0, 4) != 0)
                return "Bad header";
            if (bytes.compare(0, header.size(), header) != 0)
                return "Bad version";
            return std::string();
        }

        void Decode(const ScratchDir& dir, const std::string& bytes)
        {
            const fs::path input = dir.File("input.log");
            const fs::path output = dir.Fresh("input_dc.log");
            std::ofstream(input.string(), std::ios::binary | std::ios::trunc)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

            const std::string error = QmLogV2::DecryptLogFile(input, output);
            const std::string expected = HeaderError(bytes);
            Check(error == expected);
            Check(ReadAll(input) == bytes);
            if (error.empty())
            {
                Check(ReadAll(output) == "\xEF\xBB\xBF" + LogzText::Xor(bytes.substr(LogzText::c_header.size())));
                Check(EntryCount(dir.Path()) == 2);
            }
            else
            {
                Check(EntryCount(dir.Path()) == 1);
            }
        }
    } // namespace
} // namespace DecryptLogFileFuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace DecryptLogFileFuzzing;

    MakeFatalAFinding();
    static const ScratchDir g_dir("DecryptLogFileFuzz");

    if (size > static_cast<std::size_t>(1) << 20)
        return 0;
    try
    {
        Decode(g_dir, std::string(reinterpret_cast<const char*>(data), size));
    }
    catch (...)
    {
        std::abort();
    }
    return 0;
}
