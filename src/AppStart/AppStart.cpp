/*
 * Brings a process up for the framework and routes ESS exceptions and Qt messages to two log
 * nodes. AppStartWithAsyncDest records the executable first, then runs the deferred initialisers,
 * which make the tag table the Qt hook depends on, and only then installs both hooks through
 * VirtDest. The object it returns keeps the hooks in place; AppStart holds it while the
 * application entry runs and drops it on the way out.
 */
#include "AppStart/AppStart.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <QLoggingCategory>
#include <QString>

#include "AppUtils/AppDebugMode.h"
#include "AppUtils/AppLoadingLog.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Platform/OsVersion.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "Utils/App/AppEntry.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Qt/QtMsgHandler.h"

namespace
{
    // Made at first use (the start-up makes both before it installs the
    // hooks) and never freed, so a hook left installed until the process
    // ends never writes to a dead node.
    QmLogV2::Log& SysErrLog()
    {
        static QmLogV2::Log* const log =
            new QmLogV2::Log(QmLogV2::RootNode(), "ESS", false, QmLogV2::ChildrenDetach::Forbidden);
        return *log;
    }

    QmLogV2::Log& QtLog()
    {
        static QmLogV2::Log* const log =
            new QmLogV2::Log(QmLogV2::RootNode(), "QtMsg", false, QmLogV2::ChildrenDetach::Forbidden);
        return *log;
    }

    // Qt message type -> tag. Made by the deferred initialisers, never freed,
    // only read afterwards.
    class QtTags
    {
    public:
        QtTags()
        {
            using QmLogV2::KnownLogLevel;
            Add(QtDebugMsg, "QtDebug", KnownLogLevel::Info);
            Add(QtWarningMsg, "QtWarning", KnownLogLevel::Warning);
            Add(QtCriticalMsg, "QtCritical", KnownLogLevel::Error);
            Add(QtFatalMsg, "QtFatal", KnownLogLevel::Error);
            Add(QtInfoMsg, "QtInfo", KnownLogLevel::Info);
        }

        // A type outside the table is logged as Info.
        const QmLogV2::Tag& Find(QtMsgType type) const
        {
            const auto it = m_tags.find(static_cast<int>(type));
            return (it == m_tags.end()) ? QmLogV2::g_info : *it->second;
        }

    private:
        void Add(QtMsgType type, const char* name, QmLogV2::KnownLogLevel level)
        {
            m_tags[static_cast<int>(type)] = std::make_shared<const QmLogV2::Tag>(name, level);
        }

        std::map<int, std::shared_ptr<const QmLogV2::Tag>> m_tags;
    };

    // Null until DoInit runs the initialiser below, so the Qt hook must not be installed before
    // that.
    QtTags* g_qtTags = nullptr;
    Utils::DelayInit g_qtTagsInit(g_qtTags, 0);

    Utils::QtMsgHandler::HookResult QtMsgHook(const Utils::QtMsgHandler::Msg& msg)
    {
        ESS_ASSERT(g_qtTags);
        const QmLogV2::Tag& tag = g_qtTags->Find(msg.Type());
        // The level is checked before the text is put together, so a message the log would drop
        // costs no string work.
        if (!QtLog().Active(tag.Level()))
            return Utils::QtMsgHandler::Continue;

        // A message "lost" with location "here" and category "net" is logged as "[net] lost @
        // here".
        QString text = msg.Text();
        const QString location = msg.Location();
        if (!location.isEmpty())
            text += QStringLiteral(" @ ") + location;
        const QString category = msg.Category();
        // Qt gives the category "default" to messages logged without one, so naming it would add
        // nothing.
        if (!category.isEmpty() && category != QLatin1String("default"))
            text = QStringLiteral("[") + category + QStringLiteral("] ") + text;
        QtLog().Add(tag, text.toStdWString().c_str());
        // Hooks registered after this one see the message too.
        return Utils::QtMsgHandler::Continue;
    }

    // What the start-up hands over: destroying it removes the Qt hook first,
    // then the exception hook.
    class VirtDest : public Utils::IVirtualDestroy
    {
    public:
        VirtDest() : m_qtMsgHandler(&QtMsgHook) {}

    private:
        // Keep this declaration order: members are built from the top and destroyed from the
        // bottom. If installing the Qt handler throws, the exception hook registered here is taken
        // out again.
        AppExceptionHook m_exceptionHook;
        Utils::QtMsgHandler m_qtMsgHandler;
    };

    // Reads ExeName::Instance, so ExeName::Init must have run.
    void WriteBanner()
    {
        Utils::DebugLogFile::Write(std::string(), false);
        Utils::DebugLogFile::Write(std::string(36, '-'), false);
        Utils::DebugLogFile::Write(std::string(), false);
        Utils::DebugLogFile::Write(std::string(" Started..."), true);
        Utils::DebugLogFile::Write(L"ARGS:\n" + Utils::ExeName::Instance().Info(), false);
        Utils::DebugLogFile::Write(std::string(), false);
    }
}

AppExceptionHook::AppExceptionHook()
{
    // The error subsystem is handed this object's address, which is why the destructor has to take
    // it back and the class cannot be copied.
    ESS::RegisterHook(this);
}

AppExceptionHook::~AppExceptionHook()
{
    ESS::UnregisterHook(this);
}

void AppExceptionHook::Hook(const ESS::BaseException* pE)
{
    ESS_ASSERT(pE != 0);
    // The cast finds the marker interface wherever it sits in the exception's actual type; a
    // marked exception leaves no record.
    if (dynamic_cast<const ESS::INonTraceable*>(pE) != nullptr)
        return;
    SysErrLog().Add(QmLogV2::g_error, pE->WhatMsg().c_str());
}

QLoggingCategory& g_qtLogCatergoryAppStart()
{
    // Built once, even when several threads make the first call together. Qt keeps the pointer to
    // the name instead of a copy, so it has to be a string that outlives the category, such as
    // this literal.
    static QLoggingCategory category("vantor.appstart");
    return category;
}

void TestQtLogHook()
{
    qDebug("debug...");
    QLoggingCategory& category = g_qtLogCatergoryAppStart();
    // Using QMessageLogger directly skips the check that Qt's category macros make, so it is made
    // by hand.
    if (category.isCriticalEnabled())
        QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO, category.categoryName()).critical("Hello world!");
    {
        // The inner block bounds the handler's life, so the warning after it no longer reaches the
        // hook through this handler.
        const Utils::QtMsgHandler handler(&QtMsgHook);
        qDebug("to hook...");
    }
    qWarning("to default handler...");
}

namespace AppStartDetails
{
    void AddFrameworksToDyldPath(const std::string& exePath)
    {
        const char* const c_var = "DYLD_LIBRARY_PATH";
        // Two steps up from the executable, then down: "/A.app/Contents/MacOS/a" gives
        // "/A.app/Contents/Frameworks".
        const std::string frameworks =
            (std::filesystem::path(exePath).parent_path().parent_path() / "Frameworks").string();
        const char* const pOld = std::getenv(c_var);
        // Copied at once, because setenv may invalidate the pointer that getenv returned.
        std::string value = (pOld != nullptr) ? pOld : "";
        // A child process that inherits the extended variable does not add the folder again.
        if (value.find(frameworks) != std::string::npos)
            return;
        // Without an old value the folder stands alone; a leading colon would put an empty entry
        // into the list.
        if (!value.empty())
            value += ":";
        value += frameworks;
        ::setenv(c_var, value.c_str(), 1);
        // Read back from the environment, so the log shows what is really set, even if setenv
        // failed.
        const char* const pNew = std::getenv(c_var);
        Utils::DebugLogFile::Write(std::string(c_var) + "=" + ((pNew != nullptr) ? pNew : ""), false);
    }
}

std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char** argv)
{
    // Has to come first: the library path step and the banner both read the executable's record.
    Utils::ExeName::Init(argc, argv, "{", "}");
    AppUtils::AppLoadingLog().Put("main()", QmLogV2::g_info);
    // The environment is changed before the deferred initialisers run, since setenv must not race
    // with other threads reading it.
    if (Platform::OsVersion::IsOSX())
        AppStartDetails::AddFrameworksToDyldPath(Utils::ExeName::Instance().GetExeName());
    ::setenv("QT_BEARER_POLL_TIMEOUT", std::to_string(-1).c_str(), 1);
    // Makes the tag table; a Qt message reaching the hook without it would end in the hook's
    // assertion.
    Utils::DelayInitHost::Inst().DoInit();

    // Touching both nodes here means that neither is first built from inside a running hook.
    SysErrLog();
    QtLog();
    std::unique_ptr<Utils::IVirtualDestroy> res = std::make_unique<VirtDest>();
    WriteBanner();
    return res;
}

int AppStart(int argc, char** argv)
{
    // Held until the function returns, so the hooks also cover the entry's run and the closing log
    // line. If the entry throws, that line is skipped but the hooks are still removed.
    const std::unique_ptr<Utils::IVirtualDestroy> keep = AppStartWithAsyncDest(argc, argv);
    const int exitCode = Utils::AppEntryRun("app", AppUtils::AppDebugMode());
    Utils::DebugLogFile::Write(std::string("main() completed"), true);
    return exitCode;
}
