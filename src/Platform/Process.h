#pragma once

// Process ids and starting child processes.
//
// ExecuteProcess starts a program directly (no shell, no PATH search) with
// exactly the given arguments and environment. The child inherits only the
// standard descriptors 0-2 of this process, which is a plug-in in someone
// else's process and must not hand the host's files, sockets or pipes on.
// A program that cannot be executed is a failure of the call.
//
// Each child is held by a pidfd, never by its pid alone: the host may reap
// children itself (waitpid(-1)) and hand the pid to a new process at once, so
// only the pidfd is waited on, reaped through and signalled. A child the host
// reaped counts as ended, without an exit status. No SIGCHLD handler is
// installed; the host's children are never touched. An IProcExec reaps its
// child when a Wait sees it end. A child whose IProcExec is destroyed first is
// remembered (with its pidfd) in a process-wide list and reaped, without
// blocking, by later ExecuteProcess calls and IProcExec destructions; until
// one of those comes after its end it stays a zombie.
//
// Threads: any thread may call these functions. An IProcExec's Wait runs on
// one thread at a time; Kill may come from another thread.
//
// Fatal: ExecuteProcess with an empty path ("!name.empty()").

#include <cstdint>
#include <string>
#include <vector>

#include <QProcessEnvironment>
#include <boost/shared_ptr.hpp>

#include "Platform/Waitable.h"
#include "Utils/Base/BasicInterface.h"

namespace Platform
{
    std::int64_t GetOwnPID();
    // False when the parent's id cannot be read (never on Linux).
    bool GetParentPID(std::int64_t& pid);

    // A started child process.
    class IProcExec : public Utils::IBasicInterface
    {
    public:
        // True when the child has ended within the interval. After Kill,
        // Wait gives up at its next pass and returns false.
        virtual bool Wait(const Interval& interval) = 0;
        // Breaks a running Wait, then sends SIGTERM; the error text, empty
        // on success. A child that was already reaped, by us or by the host,
        // is not signalled (its pid may belong to another process by now):
        // "Cannot kill '<pid>': No such process".
        virtual std::wstring Kill() = 0;
    };

    struct ProcExecResult
    {
        std::wstring error;                  // empty on success
        boost::shared_ptr<IProcExec> proc;   // null on failure
        std::int64_t pid = 0;                // 0 on failure
    };

    // name: the executable's path (locale encoding); args follow it as
    // argv[1...]; env: the child's whole environment (UTF-8), empty gives an
    // empty one. Errors: "Fork failed", "Cannot execute '<name>': <system text>".
    ProcExecResult ExecuteProcess(const std::wstring& name, const std::vector<std::wstring>& args,
                                  QProcessEnvironment env);

    namespace detail
    {
        // For tests: called on the waiting thread each time a child's Wait,
        // having found the child running, is about to pause. Null (the
        // default) calls nothing. Set it only while no Wait runs.
        using ChildWaitPauseHook = void (*)();
        void SetChildWaitPauseHook(ChildWaitPauseHook hook);
    }
}
