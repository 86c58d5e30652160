#pragma once

// For the test driver libraries that the stand-in client loads: their log
// records as a file of lines, and the process-wide set-up that the plug-in's
// start-up makes before its bridge.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "AppUtils/AppConfig.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/IFormatter.h"
#include "QmLogV2/IOutputDevice.h"
#include "QmLogV2/LogRecord.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Base/BasicInterface.h"
#include "iCore/ThreadRunnerFunc.h"

namespace DriverSupport
{
    class LineFormatter : public QmLogV2::IFormatter
    {
    public:
        std::wstring Format(const QmLogV2::LogRecord& record) const override
        {
            return Utils::Utf8ToWstring(record.Tag()) + L": " + record.Text();
        }
        std::wstring Header() const override { return std::wstring(); }
        std::wstring Footer() const override { return std::wstring(); }
    };

    // One write per record, so the lines are in the file when the call that
    // logged them returns.
    class FileDevice : public QmLogV2::IOutputDevice
    {
    public:
        explicit FileDevice(int fd) : m_fd(fd) {}
        ~FileDevice() override { ::close(m_fd); }

        void Write(const std::wstring& text) override
        {
            const std::string line = Utils::WstringToUtf8(text) + "\n";
            if (::write(m_fd, line.data(), line.size()) < 0)
                return;
        }

    private:
        int m_fd;
    };

    // The records, one "Tag: text" line each, appended to the file that the
    // environment variable pathVariable names (nowhere without it). Call once,
    // when the library is loaded.
    inline void SetUpLogFile(const char* pathVariable)
    {
        QmLogV2::DeleteDefaultTmpFile();
        const char* pPath = std::getenv(pathVariable);
        const int fd = pPath != nullptr ? ::open(pPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
        QmLogV2::Instance().ChangeDirections([fd](QmLogV2::LogDirections& dirs) {
            // Nobody takes the kept records over in a test driver.
            dirs.Remove("mem-store");
            if (fd >= 0)
                dirs.Add(QmLogV2::LogDirections::Direction("driver-file", boost::make_shared<LineFormatter>(),
                                                           boost::make_shared<FileDevice>(fd)));
        });
    }

    // What the plug-in's start-up makes once per process before its bridge:
    // the executable's name, the deferred initialisers and the configuration
    // from "config.ini" in the directory that configDirVariable names (the
    // working directory without it). Later calls do nothing.
    inline void InitProcessOnce(const char* configDirVariable)
    {
        static bool done = false;
        if (done)
            return;
        done = true;
        char* argv[] = {program_invocation_name, nullptr};
        Utils::ExeName::Init(1, argv, "{", "}");
        Utils::DelayInitHost::Inst().DoInit();
        AppUtils::AppConfigParams params;
        const char* pDir = std::getenv(configDirVariable);
        params.m_dirPath = pDir != nullptr ? pDir : ".";
        AppUtils::AppConfigInstanceSet(params);
    }

    // A message thread for the driver core to keep (AddClientObject): init
    // makes the thread's objects on it; stopping the thread when the core lets
    // it go deletes them and their transports before the core goes.
    class ClientThread : public Utils::IVirtualDestroy
    {
    public:
        ClientThread(const std::string& name, const iCore::ThreadRunnerFunc::RunFn& init)
            : m_runner(Profile(name), init)
        {
        }

    private:
        static iCore::ThreadRunnerFuncProfile Profile(const std::string& name)
        {
            iCore::ThreadRunnerFuncProfile profile;
            profile.m_name = name;
            return profile;
        }

        iCore::ThreadRunnerFunc m_runner;
    };
}
