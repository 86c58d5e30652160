// Fuzz target: the log level options over arbitrary text, and the mapper they
// give over the level tests' node names and over every option node that is a
// possible full name (with each "*" of a pattern read as "x").
//
// Outcomes: a mapper and its summary, ESS::Exception or BadLexicalCast.
// Findings: any other exception, any fatal assertion, a sanitizer report, a
// hang; a full name that an option names exactly or by pattern and that maps
// to nothing, or to a mask other than the summary lists for an exact option.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <fmt/format.h>

#include "ESS/Exception.h"
#include "FatalAsFinding.h"
#include "QmLogV2/LevelOptions.h"
#include "QmLogV2/LogLevel.h"
#include "QmLogV2/LogPath.h"
#include "Utils/Text/OptionMap.h"

namespace LevelOptionsFuzzing
{
    namespace
    {
        using QmLogV2::Path;

        const char* const c_nodes[] = {
            "R", "R.App", "R.App.UI", "R.App.UI.Qml", "R.App.Platform", "R.App.Platform.Trans-0", "R.Other"};

        void Check(bool cond)
        {
            if (!cond)
                std::abort();
        }

        // The path of a dotted full name, or null when a level's name is one
        // Path refuses.
        boost::shared_ptr<Path> MakePath(const std::string& fullName)
        {
            boost::shared_ptr<Path> path;
            std::size_t start = 0;
            for (;;)
            {
                const std::size_t dot = fullName.find('.', start);
                const std::string name = fullName.substr(start, dot == std::string::npos ? dot : dot - start);
                if (name.empty())
                    return nullptr;
                for (char c : name)
                {
                    if (static_cast<signed char>(c) <= 31)
                        return nullptr;
                }
                path = boost::make_shared<Path>(path, name);
                if (dot == std::string::npos)
                    return path;
                start = dot + 1;
            }
        }

        bool InSummary(const std::string& summary, const std::string& line)
        {
            return ("\n" + summary + "\n").find("\n" + line + "\n") != std::string::npos;
        }

        // Each pattern's own name costs a regex match per pattern; a few of
        // them are enough to tie patterns to the mapper.
        const int c_patternNamesMapped = 16;

        void CheckMapper(const std::string& options, const QmLogV2::LevelParseResult& res)
        {
            for (const char* node : c_nodes)
                res.m_mapper(*MakePath(node));

            int patternNames = 0;
            for (const auto& item : Utils::ParseOptionsMapCont<std::map<std::string, std::string>>(options))
            {
                std::string fullName = item.first;
                const bool pattern = fullName.find('*') != std::string::npos;
                if (pattern && ++patternNames > c_patternNamesMapped)
                    continue;
                for (char& c : fullName)
                {
                    if (c == '*')
                        c = 'x';
                }
                const boost::shared_ptr<Path> path = MakePath(fullName);
                if (!path)
                    continue;
                const auto mask = res.m_mapper(*path);
                Check(mask.has_value());
                if (!pattern)
                    Check(InSummary(res.m_summary,
                                    fmt::format("{} = {}", item.first, QmLogV2::LevelMaskToString(*mask))));
            }
        }
    } // namespace
} // namespace LevelOptionsFuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace LevelOptionsFuzzing;

    MakeFatalAFinding();

    if (size > 4096)
        return 0;
    const std::string options(reinterpret_cast<const char*>(data), size);
    try
    {
        QmLogV2::LevelParseResult res;
        try
        {
            res = QmLogV2::ParseLogLevelOptions(options);
        }
        catch (const ESS::Exception&)
        {
            return 0; // BadLexicalCast included
        }
        CheckMapper(options, res);
    }
    catch (...)
    {
        std::abort();
    }
    return 0;
}
