#include "QmLogV2/LevelOptions.h"

#include <map>
#include <memory>
#include <regex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Raise.h"
#include "QmLogV2/StringToWString.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/NumberText.h"
#include "Utils/OptionMap.h"

namespace QmLogV2
{
    namespace
    {
        [[noreturn]] void ThrowBadMode(const std::string& mode, const std::string& node)
        {
            ESS_THROW(ESS::Exception,
                      StringToWString(fmt::format("Unable to parse mode '{}' for node '{}'", mode, node)));
        }

        LogLevelMask ParseMode(const std::string& mode, const std::string& node)
        {
            if (mode.compare(0, 2, "0x") == 0)
            {
                std::uint32_t mask = 0;
                if ((mode.size() > 10) || !Utils::HexStringToInt(mode, mask, true))
                    ThrowBadMode(mode, node);
                return mask;
            }
            if (mode.empty())
                ThrowBadMode(mode, node);
            if (mode.back() == ']')
            {
                const auto level = LexicalCast<std::int16_t>(mode.substr(0, mode.size() - 1));
                if ((level < 0) || (level > 32))
                    ThrowBadMode(mode, node);
                return LevelToMask(level);
            }
            return LevelToMask(LegacyLevelToLevel(LexicalCast<std::int16_t>(mode)));
        }

        // Every regular-expression character escaped, then each escaped star made ".*".
        std::string PatternToRegex(const std::string& pattern)
        {
            static const std::string c_special = ".^$|()[]{}*+?\\";
            std::string res;
            for (char c : pattern)
            {
                if (c == '*')
                    res += ".*";
                else if (c_special.find(c) != std::string::npos)
                    res += std::string("\\") + c;
                else
                    res += c;
            }
            return res;
        }

        // Built once per parse and never changed, so the root may call it from any thread.
        class LevelMapper
        {
        public:
            void Add(const std::string& node, LogLevelMask mask)
            {
                if (node.find('*') != std::string::npos)
                {
                    m_patterns.emplace_back(std::regex(PatternToRegex(node)), mask);
                    return;
                }
                if (!m_exact.emplace(node, mask).second)
                    ESS_THROW(ESS::Exception, StringToWString(fmt::format("Duplicate node {}", node)));
            }

            boost::optional<LogLevelMask> Map(const Path& path) const
            {
                const auto it = m_exact.find(path.FullName());
                if (it != m_exact.end())
                    return it->second;
                for (const auto& pattern : m_patterns)
                {
                    if (std::regex_match(path.FullName(), pattern.first))
                        return pattern.second;
                }
                return boost::none;
            }

        private:
            std::map<std::string, LogLevelMask> m_exact;
            std::vector<std::pair<std::regex, LogLevelMask>> m_patterns; // in processing order
        };
    }

    LevelParseResult ParseLogLevelOptions(const std::string& options)
    {
        const auto items = Utils::ParseOptionsMapCont<std::map<std::string, std::string>>(options);
        auto mapper = std::make_shared<LevelMapper>();
        std::string summary;
        for (const auto& item : items)
        {
            const LogLevelMask mask = ParseMode(item.second, item.first);
            mapper->Add(item.first, mask);
            if (!summary.empty())
                summary += "\n";
            summary += fmt::format("{} = {}", item.first, LevelMaskToString(mask));
        }
        LevelParseResult res;
        res.m_mapper = [mapper = std::shared_ptr<const LevelMapper>(mapper)](const Path& path) {
            return mapper->Map(path);
        };
        res.m_summary = std::move(summary);
        return res;
    }
}
