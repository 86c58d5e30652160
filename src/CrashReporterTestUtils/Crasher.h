#pragma once

// The crasher ends the process in a chosen way on a chosen thread, so that the
// crash reporter and the fatal paths of the error subsystem can be exercised.
//
// Thread selectors of Crash: "" the calling thread; "+u" a new platform thread
// without a handler of ours; "+p" a new platform thread whose exceptions end
// in ESS::HaltOnUnexpected with the location "Crasher"; "+r" a new QThread;
// any other name a thread registered with Add or AddMsgThread ("iCore").
// Crash blocks until the crash has happened elsewhere.
//
// Every crash type ends the process. Exceptions thrown on the calling thread
// (std, ESS, UDT, out of memory, "No return!") travel up to whatever runs the
// caller.
//
// LogAlive writes through a log object whose destructor has run while its
// storage stays valid: the log's liveness marker then says destroyed and its
// check fails with "Log node({}) is dead", without touching freed memory.
//
// Fatal: "m_thread == 0" (second AddMsgThread), "m_threads.find(name) ==
// m_threads.end()" (duplicate name), "i != m_threads.end()" (unknown name).

#include <map>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Exception.h"
#include "QmMeta/SmartEnum.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Threads/ThreadContext.h"

namespace CrashReporterTestUtils
{
    class CrashType : public Utils::ComparableT<CrashType>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(CrashType, (Assert, 0), (AV, 1), (std, 2), (ESS, 3), (UDT, 4), (InsideQt, 5),
                               (StackOverflow, 6), (LogAlive, 7), (OutOfMem, 8), (DoubleOutOfMem, 9))
    };

    class Crasher : boost::noncopyable
    {
    public:
        class iCoreThread;

        class CustomException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Thrown as is; deliberately not an exception class.
        class UserDefinedType
        {
        };

        class StackOverflow
        {
        public:
            static void Do();

        private:
            static void Inner(const boost::function<void()>& again);
        };

        Crasher();
        ~Crasher();

        void AddMsgThread();
        void Add(const std::string& name, const Utils::ThreadContext& context);
        std::string Info() const;

        void Crash(const std::string& threadName, CrashType type);
        void DoCrash(CrashType type);

    private:
        void CrashInPlatformThread(CrashType type, bool isProtected);
        void CrashInRawThread(CrashType type);
        static void InsideQtCrash();
        static void SimulateOutOfMem();
        void TestDoubleOutOfMem();

        std::map<std::string, boost::shared_ptr<Utils::ThreadContext>> m_threads;
        std::unique_ptr<iCoreThread> m_thread;
    };

    // Set by a host process that wants its own double out-of-memory handling;
    // nothing in this system sets it. Null by default.
    extern __attribute__((visibility("default"))) void (*g_pDoubleOutOfMem)(Crasher*);

    // Installs the crash hook for the crasher entry into the main
    // application's versioned report folder; returns true.
    bool IntallCrashReporter();
}
