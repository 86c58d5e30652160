/*
 * Turns a text of node and mode pairs into a function that gives a node path its level mask,
 * together with a readable summary. ParseLogLevelOptions splits the text, ParseMode converts each
 * mode, and LevelMapper stores the masks and later answers the lookups. All parsing happens up
 * front, so a bad mode raises before any result exists, and a lookup only compares names.
 */
#include "QmLogV2/LevelOptions.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Raise.h"
#include "QmLogV2/StringToWString.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/NumberText.h"
#include "Utils/Text/OptionMap.h"

namespace QmLogV2
{
    namespace
    {
        // Marked noreturn because ParseMode relies on it: control must not run on to mode.back()
        // with an empty string.
        [[noreturn]] void ThrowBadMode(const std::string& mode, const std::string& node)
        {
            ESS_THROW(ESS::Exception,
                      StringToWString(fmt::format("Unable to parse mode '{}' for node '{}'", mode, node)));
        }

        // Accepts three spellings, told apart by their ends: "0x..." is the mask itself, "5]" is
        // level 5, and a bare number is a legacy level that is converted first. The prefix is
        // tested first and is case-sensitive, so "0X10" is not taken as hexadecimal. Text that is
        // not a number raises from LexicalCast, not through ThrowBadMode.
        LogLevelMask ParseMode(const std::string& mode, const std::string& node)
        {
            if (mode.compare(0, 2, "0x") == 0)
            {
                std::uint32_t mask = 0;
                // Ten characters are the prefix and eight hexadecimal digits, as much as 32 bits
                // hold.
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

        // Whether name matches pattern as a whole, each "*" standing for any
        // text. On a mismatch only the last star takes one more character, so
        // the walk costs at most the product of the lengths, however many
        // stars there are (a backtracking regular expression is exponential
        // in them).
        bool GlobMatch(const std::string& pattern, const std::string& name)
        {
            // Example: "a*b" against "abcb". The star first takes nothing and "b" matches, but "c"
            // is left over; the star then takes "b", then "bc", and the final "b" matches.
            const std::size_t none = std::string::npos;
            std::size_t p = 0;
            std::size_t n = 0;
            std::size_t star = none;
            std::size_t starName = 0;
            while (n < name.size())
            {
                if (p < pattern.size() && pattern[p] == '*')
                {
                    // A later star replaces the earlier one, which need not be tried again:
                    // whatever it could still take, the later star can take as well.
                    star = p++;
                    starName = n;
                }
                else if (p < pattern.size() && pattern[p] == name[n])
                {
                    ++p;
                    ++n;
                }
                else if (star != none)
                {
                    p = star + 1;
                    n = ++starName;
                }
                else
                {
                    return false;
                }
            }
            // Stars left over match empty text, so "R*" also matches "R".
            while (p < pattern.size() && pattern[p] == '*')
                ++p;
            return p == pattern.size();
        }

        // Built once per parse and never changed, so the root may call it from any thread.
        class LevelMapper
        {
        public:
            void Add(const std::string& node, LogLevelMask mask)
            {
                // Names with a star go to a list because their order matters; plain names go to a
                // map, where each may occur once.
                if (node.find('*') != std::string::npos)
                {
                    m_patterns.emplace_back(node, mask);
                    return;
                }
                if (!m_exact.emplace(node, mask).second)
                    ESS_THROW(ESS::Exception, StringToWString(fmt::format("Duplicate node {}", node)));
            }

            boost::optional<LogLevelMask> Map(const Path& path) const
            {
                // An exact name wins over every pattern, wherever it stood in the options.
                const auto it = m_exact.find(path.FullName());
                if (it != m_exact.end())
                    return it->second;
                for (const auto& pattern : m_patterns)
                {
                    if (GlobMatch(pattern.first, path.FullName()))
                        return pattern.second;
                }
                // No entry fits, which differs from an entry whose mask is zero.
                return boost::none;
            }

        private:
            std::map<std::string, LogLevelMask> m_exact;
            std::vector<std::pair<std::string, LogLevelMask>> m_patterns; // in processing order
        };
    }

    LevelParseResult ParseLogLevelOptions(const std::string& options)
    {
        // The map hands out the items sorted by node name, and the patterns are tried in that
        // order: "R.*" comes before "R.A*" and so decides for "R.Ab".
        const auto items = Utils::ParseOptionsMapCont<std::map<std::string, std::string>>(options);
        auto mapper = std::make_shared<LevelMapper>();
        std::string summary;
        for (const auto& item : items)
        {
            const LogLevelMask mask = ParseMode(item.second, item.first);
            mapper->Add(item.first, mask);
            if (!summary.empty())
                summary += "\n";
            // Written from the parsed mask and not from the option text, so the summary shows what
            // takes effect.
            summary += fmt::format("{} = {}", item.first, LevelMaskToString(mask));
        }
        LevelParseResult res;
        // Copies of the function share this one mapper and keep it alive; the pointer to const
        // rules out later changes through them.
        res.m_mapper = [mapper = std::shared_ptr<const LevelMapper>(mapper)](const Path& path) {
            return mapper->Map(path);
        };
        res.m_summary = std::move(summary);
        return res;
    }
}
