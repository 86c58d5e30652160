#pragma once

// The in-memory record store of the default directions: Format keeps a full
// copy of every record and returns an empty text. The logging set-up takes
// the records out (first to last) when it installs the configured directions;
// tests use it as their sink.
//
// Threads: Format runs under the log root's mutex; Records, Count and
// TakeRecords must be called under the same mutex (the logging set-up does so
// inside ChangeDirections) or when no thread writes records any more. No
// limit: the store grows until its records are taken or it is destroyed.

#include <cstddef>
#include <string>
#include <vector>

#include "QmLogV2/IFormatter.h"

namespace QmLogV2
{
    class FormatterCollector : public IFormatter
    {
    public:
        std::wstring Format(const LogRecord& record) const override;
        std::wstring Header() const override { return std::wstring(); }
        std::wstring Footer() const override { return std::wstring(); }
        // "stored <n> record(s)"
        std::wstring Info() const override;

        const std::vector<LogRecord>& Records() const { return m_records; }
        std::size_t Count() const { return m_records.size(); }
        // Every stored record in arrival order; the store is empty afterwards.
        std::vector<LogRecord> TakeRecords();

    private:
        // Format is const in the formatter interface, but storing is its job.
        mutable std::vector<LogRecord> m_records;
    };
}
