/*
 * Writes a description of the running process to a log, and builds a timed guard from a
 * configuration value. The two parts are independent: the first streams its facts into a single
 * record of a log node, the second turns a number of milliseconds into a watchdog whose handler
 * halts the process.
 */
#include "AppUtils/ImportantInfo.h"

#include <unistd.h>

#include <cstdint>

#include <QtGlobal>
#include <boost/format.hpp>
#include <fmt/format.h>

#include "AppUtils/AppBuildInfo.h"
#include "AppUtils/AppConfig.h"
#include "AppUtils/AppDebugMode.h"
#include "ESS/Assert.h"
#include "Platform/OsVersion.h"
#include "Platform/PlatformServices.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Tracer.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Time/PosixDateTime.h"

namespace AppUtils
{
    void LogImportantInfo()
    {
        LogImportantInfo(QmLogV2::RootNode());
    }

    void LogImportantInfo(const QmLogV2::Log& log)
    {
        const QmLogV2::ScopeTracer trace(log, ESS_LOCATION);
        const Platform::OsVersion os;
        const AppBuildInfo build;
        QmLogV2::Stream record = log.Output(QmLogV2::g_important);
        record << boost::wformat(L"OS: %s (ver %s)\n") % os.m_description % os.VersionString();
        record << "Build Original: " << build.GetFullBuildInfo(false) << "\n";
        record << Utils::ExeName::Instance().Info() << "\n";
        record << Platform::GetComputerUserName(false) << L"@" << Platform::GetComputerName() << "\n";
        record << "UTC offset " << Utils::PosixDateTime::GetUtcOffsetString() << "\n";
        record << "PID: " << static_cast<std::int64_t>(::getpid()) << "\n";
        const std::string ciPage = build.JenkinsUrl();
        if (!ciPage.empty())
            record << ciPage << "\n";
        if (AppDebugMode())
            record << "debug mode is enabled!\n";
        record << "Qt version: " << qVersion() << "\n";
    }

    std::unique_ptr<Utils::RaiiWatchdog> CreateRaiiWatchdog(const std::string& key)
    {
        const boost::optional<std::string> raw = AppConfigInstance().GetRawValue(key);
        if (!raw)
            return nullptr;
        // An absent key means no watchdog, but a value that is no number is not forgiven: the cast
        // is given no default and throws.
        const auto delayMs = LexicalCast<std::int32_t>(*raw);
        // Both values are captured by copy, because the handler runs later on another thread, when
        // the string that key refers to may be gone.
        return std::make_unique<Utils::RaiiWatchdog>(delayMs, [delayMs, key]() {
            ESS_HALT(fmt::format("RaiiWatchdog, delay {} ms for parameter {}", delayMs, key));
        });
    }
}
