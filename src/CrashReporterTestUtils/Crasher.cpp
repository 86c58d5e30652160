#include "CrashReporterTestUtils/Crasher.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <QObject>
#include <QThread>

#include <boost/any.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "CrashReporter/CrPlatform.h"
#include "CrashReporter/CrUtils.h"
#include "CrashReporter/CrashHook.h"
#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "ESS/TryCatchUnexpected.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "Utils/App/ExceptionMsg.h"
#include "Utils/Qt/QtSignalToFunc.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Threads/ThreadRunFn.h"
#include "Utils/Threads/ThreadSyncEvent.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunnerFunc.h"

namespace CrashReporterTestUtils
{
    void (*g_pDoubleOutOfMem)(Crasher*) = nullptr;

    namespace
    {
        const wchar_t* const c_crashText = L"Русский Winter is coming...";
        const char* const c_indent = "  ";

        // The body of a "+r" crash: a bare QThread, nothing of ours around it.
        class CrasherRawThread : public QThread
        {
        public:
            explicit CrasherRawThread(const boost::function<void()>& fn) : m_fn(fn) {}

        protected:
            void run() override { m_fn(); }

        private:
            const boost::function<void()> m_fn;
        };

        // The processor fault of AV and of a LogAlive that survives its check.
        // The null check of the undefined-behaviour sanitizer would turn the
        // fault into its own report: the crash is the point here.
        __attribute__((noinline, no_sanitize("null"))) void CrasherNullStore()
        {
            // volatile: the store must be emitted, not folded into a trap.
            volatile int* volatile p = nullptr;
            *p = 0;
        }
    }

    // ------------------------------------------------------------------------

    class Crasher::iCoreThread
    {
    public:
        iCoreThread()
            : m_runner(Profile(), [this](iCore::MsgThread& thread) { m_msgThread = &thread; }),
              m_context(m_msgThread->CreateContext())
        {
        }

        const Utils::ThreadContext& Context() const { return m_context; }

    private:
        static iCore::ThreadRunnerFuncProfile Profile()
        {
            iCore::ThreadRunnerFuncProfile profile;
            profile.m_stopMode = 0; // the runner stops the thread when the crasher goes
            profile.m_name = "iCoreCrasherThread";
            profile.m_priority = Platform::Thread::LowPriority;
            profile.m_creationTimeoutMs = 0;
            profile.m_joinTimeoutMs = 0;
            return profile;
        }

        iCore::MsgThread* m_msgThread = nullptr; // set by the runner before its constructor returns
        iCore::ThreadRunnerFunc m_runner;
        Utils::ThreadContext m_context;
    };

    // ------------------------------------------------------------------------

    void Crasher::StackOverflow::Do()
    {
        boost::function<void()> again;
        again = [&again]() { Inner(again); };
        again();
    }

    void Crasher::StackOverflow::Inner(const boost::function<void()>& again)
    {
        volatile std::uint8_t buffer[7168] = {};
        if (buffer[1] + buffer[3] <= 1)
            again();
        else
            ESS_THROW(ESS::Exception, L"ESS::Exception");
        // The buffer stays in use after the call, so the compiler cannot turn
        // the recursion into a loop that never exhausts the stack.
        asm volatile("" : : "r"(buffer) : "memory");
    }

    // ------------------------------------------------------------------------

    Crasher::Crasher() = default;

    Crasher::~Crasher() = default;

    void Crasher::AddMsgThread()
    {
        ESS_ASSERT(m_thread == 0);
        m_thread = std::make_unique<iCoreThread>();
        Add("iCore", m_thread->Context());
    }

    void Crasher::Add(const std::string& name, const Utils::ThreadContext& context)
    {
        ESS_ASSERT(m_threads.find(name) == m_threads.end());
        m_threads[name] = boost::make_shared<Utils::ThreadContext>(context);
    }

    std::string Crasher::Info() const
    {
        std::string res = "threads:\n";
        res += std::string(c_indent) + "''   -- for current thread\n";
        res += std::string(c_indent) + "'+u' -- for start new unprotected thread\n";
        res += std::string(c_indent) + "'+p' -- for start new protected   thread\n";
        res += std::string(c_indent) + "'+r' -- for start new raw thread (QThread)\n";
        for (const auto& item : m_threads)
            res += std::string(c_indent) + "'" + item.first + "'\n";
        res += "\ncrash types:\n";
        for (const std::string& name : QmMeta::SmartEnumValues(CrashType()))
            res += std::string(c_indent) + name + "\n";
        return res;
    }

    void Crasher::Crash(const std::string& threadName, CrashType type)
    {
        if (threadName.empty())
        {
            DoCrash(type);
            return;
        }
        if (threadName == "+u")
        {
            CrashInPlatformThread(type, false);
            return;
        }
        if (threadName == "+p")
        {
            CrashInPlatformThread(type, true);
            return;
        }
        if (threadName == "+r")
        {
            CrashInRawThread(type);
            return;
        }
        const auto i = m_threads.find(threadName);
        ESS_ASSERT(i != m_threads.end());
        i->second->RunSync(boost::bind(&Crasher::DoCrash, this, type), Utils::ThreadSyncEvent::c_waitForever);
    }

    void Crasher::DoCrash(CrashType type)
    {
        QmLogV2::RootNode().Add(QmLogV2::g_info, "OS crash mode before crash {}",
                                CrashReporter::CurrOsCrashHandlingMode());

        switch (type.CastToInt())
        {
        case CrashType::Assert:
            ESS::DoAssert(c_crashText, ESS_LOCATION, true);
            std::abort();
        case CrashType::AV:
            CrasherNullStore();
            break;
        case CrashType::std:
            throw Utils::ExceptionMsg(Utils::WstringToUtf8(c_crashText));
        case CrashType::ESS:
            ESS::DoExceptionPayload<CustomException>(ESS_LOCATION, c_crashText, boost::any());
            std::abort();
        case CrashType::UDT:
            throw UserDefinedType();
        case CrashType::InsideQt:
            InsideQtCrash();
            break;
        case CrashType::StackOverflow:
            StackOverflow::Do();
            break;
        case CrashType::LogAlive:
        {
            // Writing through a handle whose destructor has run must reach the
            // log's own liveness check, not freed memory: the handle lives in
            // storage of ours that stays valid after the destructor, so the
            // check reads the marker the destructor left ("dead"). The barrier
            // keeps the compiler from assuming anything about that storage
            // once the handle's lifetime has ended.
            alignas(QmLogV2::Log) static unsigned char storage[sizeof(QmLogV2::Log)];
            QmLogV2::Log* dead = new (storage)
                QmLogV2::Log(QmLogV2::RootNode(), "LogAliveAssetion", false, QmLogV2::ChildrenDetach::Forbidden);
            dead->~Log();
            asm volatile("" : "+r"(dead) : : "memory");
            dead->Add(QmLogV2::g_info, "Crash...");
            CrasherNullStore();
            break;
        }
        case CrashType::OutOfMem:
            SimulateOutOfMem();
            break;
        case CrashType::DoubleOutOfMem:
            TestDoubleOutOfMem();
            break;
        }

        throw ESS::NoReturnException(ESS_LOCATION);
    }

    void Crasher::CrashInPlatformThread(CrashType type, bool isProtected)
    {
        boost::function<void()> body;
        if (isProtected)
        {
            body = [this, type]() {
                ESS::TryCatchUnexpected([this, type]() { DoCrash(type); }, ESS::tcsAlwaysCatch, L"Crasher");
            };
        }
        else
        {
            body = [this, type]() { DoCrash(type); };
        }
        // Destroying the handle waits for the thread's end.
        Utils::CreateThreadRunFn(body, "CrashInRawThread").reset();
    }

    void Crasher::CrashInRawThread(CrashType type)
    {
        CrasherRawThread thread([this, type]() { DoCrash(type); });
        thread.start(QThread::InheritPriority);
        thread.wait();
    }

    void Crasher::InsideQtCrash()
    {
        std::unique_ptr<QObject> object = std::make_unique<QObject>();
        {
            Utils::QtSignalToFunc forward(*object, "objectNameChanged", []() {});
            object->setObjectName("123");
        }
        object.reset();
    }

    void Crasher::SimulateOutOfMem()
    {
        const std::size_t c_blockSize = 1048576;
        for (;;)
        {
            // Kept on purpose: the loop ends only when memory does.
            char* block = new char[c_blockSize];
            asm volatile("" : : "r"(block) : "memory");
        }
    }

    void Crasher::TestDoubleOutOfMem()
    {
        if (g_pDoubleOutOfMem != nullptr)
            g_pDoubleOutOfMem(this);
        else
            SimulateOutOfMem();
    }

    // ------------------------------------------------------------------------

    bool IntallCrashReporter()
    {
        const boost::filesystem::path reports = TesselAppSetup::AppSetupInstance().Paths().MainAppReportPath();
        CrashReporter::HookParams params;
        params.reportsFolder = CrashReporter::CrUtils::GetVersionedPath(reports);
        params.mode = CrashReporter::WinHookMode(CrashReporter::WinHookMode::Procdump);
        CrashReporter::InstallHook(params);
        return true;
    }
}
