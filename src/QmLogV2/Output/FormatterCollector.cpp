/*
 * Appends a copy of each record to one vector and hands that vector over by swap, so taking the
 * records copies none of them.
 */
#include "QmLogV2/Output/FormatterCollector.h"

#include <utility>

namespace QmLogV2
{
    std::wstring FormatterCollector::Format(const LogRecord& record) const
    {
        m_records.push_back(record);
        return std::wstring();
    }

    std::wstring FormatterCollector::Info() const
    {
        return L"stored " + std::to_wstring(m_records.size()) + L" record(s)";
    }

    std::vector<LogRecord> FormatterCollector::TakeRecords()
    {
        std::vector<LogRecord> taken;
        taken.swap(m_records);
        return taken;
    }
}
