/*
 * Converts each text to the locale's encoding and writes it with its newline in one fwrite call.
 */
#include "QmLogV2/Output/LogCoutOutput.h"

#include <cstdio>

#include "Utils/Text/StringConv.h"

namespace QmLogV2
{
    void LogCoutOutput::Write(const std::wstring& text)
    {
        const std::string line = Utils::UnicodeToLocaleString(text) + '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}
