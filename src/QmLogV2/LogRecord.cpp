/*
 * Captures the time and thread of the constructing call, then takes over the text, either moved in
 * unchanged or passed through the root's trimming.
 */
#include "QmLogV2/LogRecord.h"

#include "QmLogV2/LocalTime.h"
#include "QmLogV2/LogRoot.h"
#include "Utils/Threads/ThreadNames.h"

namespace QmLogV2
{
    LogRecord::LogRecord(ILogRoot& root, LogLevel level, const char* tag, bool noTrimm,
                         const std::string& path, std::wstring text)
        : m_level(level),
          m_tag(tag),
          m_path(path),
          m_time(LocalTimeNow()),
          m_threadId(Platform::GetCurrentThreadID()),
          m_threadName(Utils::ThreadNames::InstancePtr()->CurrentThreadName())
    {
        // A noTrimm text skips the root altogether, so it stays whole even while trimming is on.
        if (noTrimm)
            m_text = std::move(text);
        else
            root.TrimmAndCopy(std::move(text), m_text);
    }
}
