#include "QmLogV2/DefaultCfg/LogInstance.h"

#include <atomic>
#include <string>

#include <QDir>
#include <QFile>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "AppUtils/AppDebugMode.h"
#include "ESS/Assert.h"
#include "QmLogV2/DefaultCfg/PrivateTempDir.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "QmLogV2/Tag.h"
#include "QmLogV2/Tracer.h"
#include "Utils/App/DelayInit.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Files/FileSystem.h"
#include "Utils/Files/TextFileWriter.h"

namespace QmLogV2
{
    namespace
    {
        const char* const c_tmpFileId = "tmp-file";
        const char* const c_memStoreId = "mem-store";

        // Written once by the first caller, before other threads log; release
        // and acquire make the root's construction visible all the same.
        std::atomic<LogRoot*> g_pRoot{nullptr};

        void InitIfNull()
        {
            if (g_pRoot.load(std::memory_order_acquire) != nullptr)
                return;
            InitStandartTags();
            auto* pRoot = new LogRoot(&DefaultLogConfig);
            g_pRoot.store(pRoot, std::memory_order_release);

            // The redirect owns the node, so the node lives as long as the redirect.
            const auto node =
                boost::make_shared<Log>(pRoot->RootNode(), "UtilsDebugLog", false, ChildrenDetach::Forbidden);
            Utils::DebugLogFile::SetRedirect([node](const std::wstring& line) { node->Add(g_info, line.c_str()); });
        }

        struct DeferredInit
        {
            DeferredInit()
            {
                Utils::DelayInitHost::Inst().Register([]() { InitIfNull(); }, -10);
                Utils::DelayInitHost::Inst().Register([]() { Instance().SetDebugMode(AppUtils::AppDebugMode()); }, 0);
            }
        };

        const DeferredInit g_deferredInit;
    }

    LogRoot& Instance()
    {
        InitIfNull();
        return *g_pRoot.load(std::memory_order_acquire);
    }

    Log& RootNode()
    {
        return Instance().RootNode();
    }

    void DefaultLogConfig(LogRoot& root)
    {
        // Made before the change: a file that cannot be opened raises, and
        // nothing may raise under the root's lock (the exception hooks log).
        // The root is made while the plug-in loads, where an exception ends
        // the client: an unusable temporary directory costs the early file
        // only, and the store still keeps every record for the set-up.
        LogFileOutputResult res;
        std::wstring noFileReason;
        try
        {
            res = CreatePrivateLogFileOutput(PrivateTempDir(QDir::tempPath()), root);
            ESS_ASSERT(res.m_device);
        }
        catch (const Utils::TextFileWriter::Error& e)
        {
            noFileReason = e.Message();
        }
        root.ChangeDirections([&res](LogDirections& directions) {
            if (res.m_device)
                directions.Add(LogDirections::Direction(c_tmpFileId, CreateCsvFormatter(), res.m_device));
            directions.Add(LogDirections::Direction(c_memStoreId, boost::make_shared<FormatterCollector>(),
                                                    boost::make_shared<DevNull>()));
        });
        if (!res.m_device)
        {
            // The variable as given: Qt reports none for a TMPDIR that does not exist.
            const std::wstring tmpDir = qEnvironmentVariableIsSet("TMPDIR")
                                            ? L"'" + QFile::decodeName(qgetenv("TMPDIR")).toStdWString() + L"'"
                                            : std::wstring(L"unset");
            root.RootPutRecord(g_warning, L"No early log file (TMPDIR " + tmpDir + L"): " + noFileReason +
                                              L"; records are kept in memory until logging is set up");
        }
    }

    void DeleteDefaultTmpFile()
    {
        LogRoot& root = Instance();
        std::string fileName;
        root.ChangeDirections([&](LogDirections& directions) {
            const LogDirections::Direction* pDir = directions.Find(c_tmpFileId);
            if (pDir == nullptr)
                return;
            const auto* pFile = dynamic_cast<const LogFileOutputBase*>(pDir->m_device.get());
            if (pFile == nullptr)
            {
                Tracer::Trace(ESS_LOCATION, false, root.RootNode(), g_warning, "cast error");
                return;
            }
            fileName = pFile->FileName();
            directions.Remove(c_tmpFileId);
        });
        if (!fileName.empty())
            Utils::RemoveFile(fileName); // a file that stays is no loss
    }
}
