#pragma once

// The log root: the one object behind a tree of log nodes. It owns the root
// node "R", the directions every record goes to, the level mapper that gives
// nodes their masks from the level options, the trace-once set and the
// trimming switch.
//
// Every record ends in PutRecord, which writes it to each direction in turn
// (formatter, then device) on the writer's thread under the root's recursive
// mutex. A record written from inside a formatter or device on that thread is
// marked " [QmLog recursive call]" and written right after the current one;
// more than 32 such records drained in one write are runaway recursion.
// A direction whose formatter or device throws loses that record (the others
// still get it); its first failure is reported once, as a LogError record and
// one line on stderr.
//
// Threads: every operation may be called from any thread; the mutex
// serialises record writing, tree, level and direction changes. Nothing may
// wait under it for another thread that logs, and nothing under it may write
// to the fallback debug log (whose redirect takes this mutex after its own).
//
// Fatal: "maxCounter > 0", "fn" (ChangeDirections without an edit function),
// the direction list's own checks, "this->is_initialized()".

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "AppUtils/HLLogLevel.h"
#include "AppUtils/TrimmLogMsg.h"
#include "ESS/CppLocation.h"
#include "Platform/Mutex.h"
#include "QmLogV2/LogDirections.h"
#include "QmLogV2/LogLevel.h"
#include "QmLogV2/LogPath.h"
#include "QmLogV2/LogRecord.h"
#include "Utils/Base/BasicInterface.h"

namespace QmLogV2
{
    class Log;
    class Tag;

    // What nodes and records need of their root.
    class ILogRoot : public Utils::IBasicInterface
    {
    public:
        virtual void PutRecord(const LogRecord& record) = 0;
        virtual Platform::MutexRecursive& LogMutex() = 0;
        // The level mapper's mask for the path; none without mapper or entry.
        virtual boost::optional<LogLevelMask> GetLevelMask(const Path& path) = 0;
        // Fills dst with src, trimmed while trimming is on (src is taken by
        // value so that a caller may move its text in).
        virtual void TrimmAndCopy(std::wstring src, std::wstring& dst) = 0;
    };

    // From a node's path to its configured mask; none lets the node inherit.
    using LevelMapperFn = std::function<boost::optional<LogLevelMask>(const Path&)>;

    class LogRoot : public ILogRoot
    {
    public:
        using DirectionsEditFn = std::function<void(LogDirections&)>;
        using InitialConfigFn = std::function<void(LogRoot&)>;

        // Builds the empty direction list, runs initialConfig (which installs
        // the first directions; may be empty), then makes the root node "R",
        // whose creation record therefore reaches those directions. An
        // exception from initialConfig leaves the constructor.
        explicit LogRoot(const InitialConfigFn& initialConfig);
        ~LogRoot() override;

        LogRoot(const LogRoot&) = delete;
        LogRoot& operator=(const LogRoot&) = delete;

        void PutRecord(const LogRecord& record) override;
        // A record of the root itself (path "R"), written whatever the masks.
        void RootPutRecord(const Tag& tag, const std::wstring& text);

        Platform::MutexRecursive& LogMutex() override { return m_mutex; }

        boost::optional<LogLevelMask> GetLevelMask(const Path& path) override;
        // Installs the mapper and recomputes every node's mask.
        void SetLevelMask(const LevelMapperFn& mapper);
        // Parses level options and installs them; a bad text becomes a LogError
        // record, false, and nothing changes.
        bool SetLogLevels(const std::string& options);

        // Trimming on exactly for llRestricted; nothing happens while the
        // LogQmLogTrimm option is unavailable (no configuration).
        void SetTrimmMode(AppUtils::HLLogLevel mode);
        void TrimmAndCopy(std::wstring src, std::wstring& dst) override;

        // True the first time a location is asked; a location without file
        // never passes (the first such request writes one LogError record).
        bool CheckTraceOnce(const ESS::CppLocation& location, const Log& log);

        // Edits a copy of the directions and installs it; devices new to the
        // list get their formatter's header. An exception from edit leaves the
        // installed list unchanged; a header that cannot be made or written is
        // that direction's failed write (reported as above), and the change
        // completes. Devices are made before the call, not in edit: making
        // one may raise, and the exception hooks must not run under this lock.
        void ChangeDirections(const DirectionsEditFn& edit);

        std::wstring DirectionsInfo() const;
        std::wstring TraceOnceInfo() const;
        std::wstring FullInfo() const;

        // Debug mode makes destroying a node with live children (where the
        // node forbids it) fatal.
        void SetDebugMode(bool debugMode);
        bool DebugMode() const;

        Log& RootNode() { return *m_rootNode; }

    private:
        void WriteToDirections(const LogRecord& record);
        void ReportDirectionFailure(const LogDirections::Direction& dir, const char* what);

        mutable Platform::MutexRecursive m_mutex;
        // Guarded by m_mutex; replaced whole, so a write in progress keeps the list it started with.
        std::shared_ptr<const LogDirections> m_directions;
        // Guarded by m_mutex; lists replaced while a record was being written, kept until the write ends.
        std::vector<std::shared_ptr<const LogDirections>> m_retiredDirections;
        std::unique_ptr<Log> m_rootNode;
        LevelMapperFn m_mapper;                // guarded by m_mutex
        bool m_debugMode = false;              // guarded by m_mutex
        bool m_writing = false;                // guarded by m_mutex
        std::deque<LogRecord> m_pending;       // guarded by m_mutex
        std::uint64_t m_emptyLocationCount = 0; // guarded by m_mutex
        std::map<std::string, std::uint64_t> m_traceOnce; // guarded by m_mutex
        std::set<std::string> m_failedDirections; // guarded by m_mutex; ids whose failure was reported
        // Relaxed would do for the switch alone; acquire pairs with the release
        // store made after m_trimmParam is set, so a reader that sees 1 sees it.
        std::atomic<int> m_trimmMode{0};
        boost::optional<AppUtils::TrimmLogMsgParam> m_trimmParam; // set once under m_mutex
    };
}
