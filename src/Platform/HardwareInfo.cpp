/*
 * Extracts the processor's model name from the kernel's CPU listing. Fetching the text is kept
 * apart from parsing it, so the parser works on any string.
 */
#include "Platform/HardwareInfo.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringSplit.h"
#include "Utils/Text/StringUtils.h"

namespace Platform
{
    namespace
    {
        const char* const c_cpuInfoPath = "/proc/cpuinfo";
        const char* const c_modelNameKey = "model name";
    }

    HardwareInformation ParseHardwareInformation(const std::string& cpuInfo)
    {
        const std::set<std::string> wanted = {c_modelNameKey};
        std::map<std::string, std::string> values;

        std::istringstream lines(cpuInfo);
        std::string line;
        while (std::getline(lines, line))
        {
            std::vector<std::string> pieces;
            // "model name : X" gives two pieces; a blank line, or a value that itself contains a
            // colon, gives another count and is skipped.
            if (Utils::Split(pieces, line, std::string(":"), true) != 2)
                continue;
            const std::string key = Utils::TrimStr(pieces[0]);
            // Assignment overwrites the entry, so when four processors are listed the fourth one's
            // name remains.
            if (wanted.count(key) != 0)
                values[key] = Utils::TrimStr(pieces[1]);
        }

        HardwareInformation res;
        const auto model = values.find(c_modelNameKey);
        if (model != values.end())
            res.m_processor = Utils::Utf8ToWstring(model->second);
        return res;
    }

    HardwareInformation GetHardwareInformation()
    {
        std::ifstream file(c_cpuInfoPath);
        // A file that cannot be opened is treated as empty text, which leaves the result at its
        // defaults.
        if (!file)
            return ParseHardwareInformation(std::string());

        // A /proc file reports size 0: read it as a stream, not by its size.
        std::ostringstream text;
        text << file.rdbuf();
        return ParseHardwareInformation(text.str());
    }
}
