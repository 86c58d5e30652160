#pragma once

// One record on its way from a node to the directions: the tag's level and
// name, the writing node's full name, the (possibly trimmed) text, the local
// time and the writing thread. Built on the writer's thread before the root's
// mutex is taken; a plain value afterwards (copies copy every field).

#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "Platform/ThreadId.h"
#include "QmLogV2/LogLevel.h"

namespace QmLogV2
{
    class ILogRoot;

    class LogRecord
    {
    public:
        // The text is trimmed through root.TrimmAndCopy unless noTrimm; the
        // time, thread id and thread name are taken now.
        LogRecord(ILogRoot& root, LogLevel level, const char* tag, bool noTrimm, const std::string& path,
                  std::wstring text);

        LogLevel Level() const { return m_level; }
        const std::string& Tag() const { return m_tag; }
        const std::string& Path() const { return m_path; }
        const std::wstring& Text() const { return m_text; }
        const boost::posix_time::ptime& Time() const { return m_time; }
        Platform::ThreadID ThreadId() const { return m_threadId; }
        const std::string& ThreadName() const { return m_threadName; }

        // The root marks records written from inside another record's writing.
        void AppendText(const std::wstring& text) { m_text += text; }
        // A copy handed on under another node keeps its time and thread.
        void SetPath(std::string path) { m_path = std::move(path); }

    private:
        LogLevel m_level;
        std::string m_tag;
        std::string m_path;
        std::wstring m_text;
        boost::posix_time::ptime m_time;
        Platform::ThreadID m_threadId;
        std::string m_threadName;
    };
}
