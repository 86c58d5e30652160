// Writes the seed corpus of DecryptLogFileFuzz: the decoder tests' header
// cases and scrambled files of log records.

#include <string>
#include <utility>

#include "SeedFile.h"
#include "Support/LogzText.h"

namespace
{
    const std::string c_header = LogzText::c_header;

    // Pairs of seed name and file content. The target tests the length first, then the first four
    // bytes, then the whole header, so the damaged headers here aim at different errors: a cut one
    // at the size, "LOGX" at the magic, and "LOGZ" with other bytes behind it at the version.
    const std::pair<const char*, std::string> c_seeds[] = {
        {"empty", ""},
        {"short-header", c_header.substr(0, 7)},
        {"header-only", c_header},
        {"foreign-magic", "LOGX" + c_header.substr(4)},
        {"plain-csv", "time|thread|path|tag|data\n"},
        {"next-version", "LOGZ" + std::string("\x20\x10\xAB\x02", 4)},
        {"reversed-version", "LOGZ" + std::string("\x01\xAB\x10\x20", 4)},
        {"records", LogzText::Scramble("time|thread|path|tag|data\r\n"
                                       "24.03.17 09:05:07.123|1|[R]|Info|started\r\n")},
        {"utf8-records", LogzText::Scramble("A: record one\r\nB: \xD0\xB7\xD0\xB0\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C "
                                            "\xE2\x82\xAC \xF0\x9F\x98\x80\r\n")},
    };
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: DecryptLogFileSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const auto& seed : c_seeds)
    {
        // The first failed write ends the run with 1, leaving the earlier seeds in place.
        if (!WriteSeed(argv[1], seed.first, seed.second))
            return 1;
    }
    return 0;
}
