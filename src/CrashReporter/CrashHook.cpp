#include "CrashReporter/CrashHook.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "CrashReporter/CrPlatform.h"
#include "CrashReporter/CrUtils.h"
#include "CrashReporter/CrashFileSaver.h"
#include "ESS/Assert.h"
#include "Platform/Exit.h"
#include "Platform/Mutex.h"
#include "Utils/Base/Notification.h"

namespace fs = boost::filesystem;

namespace CrashReporter
{
    namespace
    {
        class Hook
        {
        public:
            explicit Hook(const HookParams& params) : m_params(params) {}

            void Subscribe()
            {
                m_exitHandle =
                    Platform::SetExitHandle([this](const Platform::ExitInformation& info) { Callback(info); });
            }

            // Guarded by g_mutex.
            std::vector<AttachedFile> m_attaches;
            std::wstring m_extraInfo;
            HookParams m_params;

        private:
            void Callback(const Platform::ExitInformation& info);

            Utils::NotificationHandle m_exitHandle;
        };

        // A report name is taken by creating its file exclusively, so a file
        // or link that appears under it meanwhile moves the report on to the
        // next name instead of being written through. A name seen taken
        // beforehand is passed over without raising: the exception hooks log,
        // and the exit path must not wait for a thread that holds the log.
        bool CreateNew(const fs::path& path, std::unique_ptr<CrashFileSaver::Writer>& writer)
        {
            if (!CrUtils::NameIsFree(path))
                return false;
            try
            {
                writer = std::make_unique<CrashFileSaver::Writer>(path, false);
                return true;
            }
            catch (const Utils::TextFileWriter::NameTaken&)
            {
                return false;
            }
        }

        Platform::Mutex g_mutex;
        // Written once under g_mutex; read without it by IsHookSet.
        std::atomic<Hook*> g_pHook{nullptr};

        // The report works on a copy taken under the mutex and writes it
        // without the mutex: writing calls out (exception hooks, the debug
        // log, the log root), and a thread that holds one of those locks may
        // be attaching a file at this moment. The exit path writes one report
        // at a time (fatal assertions are serialised), so none is needed.
        void Hook::Callback(const Platform::ExitInformation& info)
        {
            if (info.phase != 1)
                return;
            std::vector<AttachedFile> attaches;
            std::wstring extraInfo;
            HookParams params;
            {
                const std::lock_guard<Platform::Mutex> lock(g_mutex);
                attaches = m_attaches;
                extraInfo = m_extraInfo;
                params = m_params;
            }
            try
            {
                std::unique_ptr<CrashFileSaver::Writer> writer;
                const fs::path report = CrUtils::AllocateReportName(params.reportsFolder, [&writer](const fs::path& p)
                                                                    { return CreateNew(p, writer); });

                const fs::path dump = report.parent_path() / (report.stem().string() + ".dmp");
                if (CreateCrashDump(dump, info.info, params.createDump))
                    attaches.push_back(AttachedFile{dump, "dump"});

                CrashFileSaver::Save(*writer, attaches, extraInfo, info, false);
                writer.reset(); // the report is complete on disk before the end
                Platform::AppAbort(info.message);
            }
            catch (const std::exception& e)
            {
                CrUtils::Halt(std::string("Unexpected exception in Callback(); ") + e.what());
            }
        }

        // The hook under g_mutex, or null.
        Hook* LockedHook()
        {
            return g_pHook.load(std::memory_order_relaxed);
        }
    }

    void InstallHook(const HookParams& params)
    {
        std::unique_lock<Platform::Mutex> lock(g_mutex);
        if (g_pHook.load(std::memory_order_relaxed) != nullptr)
        {
            // The report of this failure takes the mutex on this same thread.
            lock.unlock();
            ESS_ASSERT(g_pHook == 0);
        }

        auto* pHook = new Hook(params); // lives to the end of the process
        if (params.mode.CastToInt() == WinHookMode::Procdump)
            InstallExtMonitor(params);
        else if (params.mode.CastToInt() == WinHookMode::Internal)
            InstallSegfaultFilter();
        if (params.disableOsCrashDialog)
            DisableOsCrashDialog();
        pHook->Subscribe();
        g_pHook.store(pHook, std::memory_order_release);
    }

    bool IsHookSet()
    {
        return g_pHook.load(std::memory_order_acquire) != nullptr;
    }

    bool AttachFile(const fs::path& path, const std::string& name)
    {
        const std::lock_guard<Platform::Mutex> lock(g_mutex);
        Hook* pHook = LockedHook();
        if (pHook == nullptr)
            return false;
        pHook->m_attaches.push_back(AttachedFile{path, name});
        return true;
    }

    bool SetExtraInfo(const std::wstring& info)
    {
        const std::lock_guard<Platform::Mutex> lock(g_mutex);
        Hook* pHook = LockedHook();
        if (pHook == nullptr)
            return false;
        pHook->m_extraInfo = info;
        return true;
    }

    bool ResetCrashCount(int count)
    {
        const std::lock_guard<Platform::Mutex> lock(g_mutex);
        Hook* pHook = LockedHook();
        if (pHook == nullptr)
            return false;
        pHook->m_params.crashCount = count;
        return true;
    }
}
