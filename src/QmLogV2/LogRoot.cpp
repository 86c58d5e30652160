#include "QmLogV2/LogRoot.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/LogTrimmOption.h"
#include "ESS/Assert.h"
#include "QmLogV2/LevelOptions.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/StringToWString.h"
#include "QmLogV2/Tag.h"

namespace QmLogV2
{
    namespace
    {
        using Lock = std::lock_guard<Platform::MutexRecursive>;

        // A literal, not a std::string: nodes may be made from other files' static
        // initialisers, before this file's have run.
        constexpr const char c_rootPath[] = "R";
        const wchar_t* const c_recursiveMark = L" [QmLog recursive call]";

        // Clears the writing flag on every way out of PutRecord.
        class WritingScope
        {
        public:
            explicit WritingScope(bool& flag) : m_flag(flag) { m_flag = true; }
            ~WritingScope() { m_flag = false; }

            WritingScope(const WritingScope&) = delete;
            WritingScope& operator=(const WritingScope&) = delete;

        private:
            bool& m_flag;
        };

        // Writers meet on this mutex in bursts and hold it briefly: a short spin
        // before sleeping spares most hand-overs the futex wait and wake.
        void LockForWriting(Platform::MutexRecursive& mutex)
        {
            constexpr int c_spins = 64;
            for (int i = 0; i < c_spins; ++i)
            {
                if (mutex.try_lock())
                    return;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            mutex.lock();
        }

        std::string FirstLine(const char* text)
        {
            const std::string s(text);
            return s.substr(0, s.find('\n'));
        }
    }

    LogRoot::LogRoot(const InitialConfigFn& initialConfig) : m_directions(std::make_shared<LogDirections>())
    {
        if (initialConfig)
            initialConfig(*this);
        m_rootNode = std::make_unique<Log>(*this, c_rootPath);
    }

    LogRoot::~LogRoot()
    {
        // Its destruction records still reach the directions.
        m_rootNode.reset();
    }

    void LogRoot::PutRecord(const LogRecord& record)
    {
        LockForWriting(m_mutex);
        Lock lock(m_mutex, std::adopt_lock);
        if (m_writing)
        {
            // Logged from inside a formatter or device on this thread: after the current record.
            m_pending.push_back(record);
            m_pending.back().AppendText(c_recursiveMark);
            return;
        }
        {
            const WritingScope writing(m_writing);
            WriteToDirections(record);
            int maxCounter = 33;
            while (!m_pending.empty())
            {
                // A deque keeps references to its elements valid while records are queued behind.
                WriteToDirections(m_pending.front());
                m_pending.pop_front();
                --maxCounter;
                ESS_ASSERT(maxCounter > 0);
            }
        }
        m_retiredDirections.clear();
    }

    void LogRoot::WriteToDirections(const LogRecord& record)
    {
        // A direction change made from inside a device keeps this list alive
        // (m_retiredDirections) until the write ends.
        const LogDirections* const dirs = m_directions.get();
        for (const auto& dir : dirs->Items())
        {
            try
            {
                dir.m_device->Write(dir.m_formatter->Format(record));
            }
            catch (const std::exception& e)
            {
                ReportDirectionFailure(dir, e.what());
            }
            catch (...)
            {
                ReportDirectionFailure(dir, "unknown exception");
            }
        }
    }

    void LogRoot::ReportDirectionFailure(const LogDirections::Direction& dir, const char* what)
    {
        if (!m_failedDirections.insert(dir.m_id).second)
            return;
        const std::string line = FirstLine(what);
        std::fprintf(stderr, "QmLog: direction '%s' failed to write a record: %s\n", dir.m_id.c_str(), line.c_str());
        std::fflush(stderr);
        // Queued behind the record in progress, like any record written while writing.
        RootPutRecord(g_logError, StringToWString(fmt::format(
                                      "Direction '{}' failed to write a record, it drops the records it fails on; "
                                      "exception:\n{}",
                                      dir.m_id, what)));
    }

    void LogRoot::RootPutRecord(const Tag& tag, const std::wstring& text)
    {
        const LogRecord record(*this, tag.Level(), tag.Name(m_mutex), tag.NoTrimm(), c_rootPath, text);
        PutRecord(record);
    }

    boost::optional<LogLevelMask> LogRoot::GetLevelMask(const Path& path)
    {
        Lock lock(m_mutex);
        if (!m_mapper)
            return boost::none;
        return m_mapper(path);
    }

    void LogRoot::SetLevelMask(const LevelMapperFn& mapper)
    {
        Lock lock(m_mutex);
        m_mapper = mapper;
        m_rootNode->DoSetLevel(0xFFFFFFFFu, true, true);
    }

    bool LogRoot::SetLogLevels(const std::string& options)
    {
        try
        {
            const LevelParseResult res = ParseLogLevelOptions(options);
            SetLevelMask(res.m_mapper);
            RootPutRecord(g_logInfo, StringToWString(fmt::format("New log levels set:\n{}", res.m_summary)));
            return true;
        }
        catch (const std::exception& e)
        {
            RootPutRecord(g_logError,
                          StringToWString(fmt::format("Failed to set log level options '{}'; exception:\n{}", options,
                                                      e.what())));
            return false;
        }
    }

    void LogRoot::SetTrimmMode(AppUtils::HLLogLevel mode)
    {
        Lock lock(m_mutex);
        const boost::optional<std::string> option = AppUtils::LogTrimmOption();
        if (!option)
            return;
        if (!m_trimmParam)
        {
            // The text comes from "config.ini": a malformed one must not end the host.
            m_trimmParam = AppUtils::TrimmLogMsgParam::Parse(*option);
            if (!m_trimmParam)
            {
                m_trimmParam = AppUtils::TrimmLogMsgParam(8800, 200);
                m_rootNode->Add(g_warning, "Bad LogQmLogTrimm '{}', trimming with 8800/200", *option);
            }
        }
        const int value = (mode == AppUtils::HLLogLevel::llRestricted) ? 1 : 0;
        // Release: a reader that sees 1 sees the parameters set above.
        if (m_trimmMode.load(std::memory_order_relaxed) != value)
            m_trimmMode.store(value, std::memory_order_release);
    }

    void LogRoot::TrimmAndCopy(std::wstring src, std::wstring& dst)
    {
        if (m_trimmMode.load(std::memory_order_acquire) == 0)
        {
            dst = std::move(src);
            return;
        }
        if (!m_trimmParam)
            ESS_HALT("this->is_initialized()");
        AppUtils::TrimmLogMsg(src, dst, *m_trimmParam);
    }

    bool LogRoot::CheckTraceOnce(const ESS::CppLocation& location, const Log&)
    {
        Lock lock(m_mutex);
        if (location.file != nullptr)
        {
            const auto res = m_traceOnce.emplace(location.ToString(), 1);
            if (!res.second)
                ++res.first->second;
            return res.second;
        }
        if (m_emptyLocationCount++ == 0)
            m_rootNode->Add(g_logError, "Empty location for 'trace once', stack:\n{}", std::string());
        return false;
    }

    void LogRoot::ChangeDirections(const DirectionsEditFn& edit)
    {
        const auto& fn = edit;
        ESS_ASSERT(fn);
        Lock lock(m_mutex);
        const std::wstring before = m_directions->Info();
        auto edited = std::make_shared<LogDirections>(*m_directions);
        edit(*edited);
        // Released when the call ends, still under the mutex.
        const std::shared_ptr<const LogDirections> old = m_directions;
        m_directions = edited;
        if (m_writing)
            m_retiredDirections.push_back(old);

        // A direction made anew may report its own first failure again; pruned
        // before the headers, whose failures count as the new device's first.
        for (auto it = m_failedDirections.begin(); it != m_failedDirections.end();)
        {
            const auto* pOld = old->Find(*it);
            const auto* pNew = edited->Find(*it);
            const bool same = (pOld != nullptr) && (pNew != nullptr) && (pOld->m_device == pNew->m_device) &&
                              (pOld->m_formatter == pNew->m_formatter);
            it = same ? std::next(it) : m_failedDirections.erase(it);
        }

        // A header that cannot be made or written is a failed write: the new
        // list stays installed, and the failure is reported once every new
        // device has its header, so that none gets a record before it.
        std::vector<std::pair<const LogDirections::Direction*, std::string>> failures;
        for (const auto& dir : edited->Items())
        {
            bool known = false;
            for (const auto& oldDir : old->Items())
                known = known || (oldDir.m_device == dir.m_device);
            if (known)
                continue;
            try
            {
                const std::wstring header = dir.m_formatter->Header();
                if (!header.empty())
                    dir.m_device->Write(header);
            }
            catch (const std::exception& e)
            {
                failures.emplace_back(&dir, e.what());
            }
            catch (...)
            {
                failures.emplace_back(&dir, "unknown exception");
            }
        }
        for (const auto& failure : failures)
            ReportDirectionFailure(*failure.first, failure.second.c_str());

        RootPutRecord(g_logInfo,
                      fmt::format(L"Log directins switch\nbefore:\n{}\nafter:\n{}", before, edited->Info()));
    }

    std::wstring LogRoot::DirectionsInfo() const
    {
        Lock lock(m_mutex);
        return m_directions->Info();
    }

    std::wstring LogRoot::TraceOnceInfo() const
    {
        Lock lock(m_mutex);
        std::string res;
        for (const auto& item : m_traceOnce)
        {
            if (!res.empty())
                res += "\n";
            res += fmt::format("{} = {}", item.first, item.second);
        }
        return StringToWString(res);
    }

    std::wstring LogRoot::FullInfo() const
    {
        Lock lock(m_mutex);
        return fmt::format(L"* Directions *\n{}\n* TraceOnce *\n{}\n* Nodes *\n{}\n", DirectionsInfo(),
                           TraceOnceInfo(), StringToWString(m_rootNode->ListTree(false)));
    }

    void LogRoot::SetDebugMode(bool debugMode)
    {
        Lock lock(m_mutex);
        m_debugMode = debugMode;
    }

    bool LogRoot::DebugMode() const
    {
        Lock lock(m_mutex);
        return m_debugMode;
    }
}
