/*
 * Builds each record's line by appending to one wide string: the time, the padded path and tag
 * widened through AppendNarrow, then the record's own text. The class is local to this file, so
 * callers get it from CreateQuickFormatter as a shared IFormatter.
 */
#include "QmLogV2/Output/QuickFormatter.h"

#include <cstddef>
#include <string>

#include <boost/make_shared.hpp>

#include "QmLogV2/Output/NarrowText.h"
#include "Utils/Text/StringUtils.h"
#include "Utils/Time/PtimeFormatter.h"

namespace QmLogV2
{
    namespace
    {
        constexpr std::size_t c_pathWidth = 18;
        constexpr std::size_t c_tagWidth = 8;

        class QuickFormatter : public IFormatter
        {
        public:
            QuickFormatter() : m_time(true, 3) {}

            std::wstring Format(const LogRecord& record) const override
            {
                std::wstring line = m_time.FormatTime(record.Time());
                line += L" [";
                // Padding counts narrow bytes, before widening: in a UTF-8 locale a short path
                // with one two-byte character fills 18 bytes but gives 17 wide characters.
                Detail::AppendNarrow(line, Utils::PadRight(record.Path(), c_pathWidth, ' '));
                line += L"] [";
                Detail::AppendNarrow(line, Utils::PadRight(record.Tag(), c_tagWidth, ' '));
                line += L"] ";
                line += record.Text();
                return line;
            }

            std::wstring Header() const override { return std::wstring(); }
            std::wstring Footer() const override { return std::wstring(); }

        private:
            const Utils::PtimeFormatter m_time;
        };
    }

    boost::shared_ptr<IFormatter> CreateQuickFormatter()
    {
        return boost::make_shared<QuickFormatter>();
    }
}
