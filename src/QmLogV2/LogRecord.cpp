#include "QmLogV2/LogRecord.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "QmLogV2/LogRoot.h"
#include "Utils/ThreadNames.h"

namespace QmLogV2
{
    LogRecord::LogRecord(ILogRoot& root, LogLevel level, const char* tag, bool noTrimm,
                         const std::string& path, std::wstring text)
        : m_level(level),
          m_tag(tag),
          m_path(path),
          m_time(boost::posix_time::microsec_clock::local_time()),
          m_threadId(Platform::GetCurrentThreadID()),
          m_threadName(Utils::ThreadNames::InstancePtr()->ThreadName(m_threadId))
    {
        if (noTrimm)
            m_text = std::move(text);
        else
            root.TrimmAndCopy(std::move(text), m_text);
    }
}
