// The plug-in where the temporary directory cannot be used (missing, a
// regular file, a FIFO, read-only), loaded through the loader and directly by
// sim-ica-host, which runs as an ordinary user (nobody, when the test runs as
// root, which would pass over permissions and may write to "/"). The client
// lives, the open succeeds and every call of the client is answered; the
// early log file is left out with one warning. The shared-memory segment's
// key file goes to a private folder under the next usable folder (here /tmp),
// which the media bridge is given as its TMPDIR: the softphone's requests are
// answered. A TMPDIR relative to the client's working folder is usable there,
// but the media bridge runs in a folder of its own: the folder it is given is
// an absolute path.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "Support/ChildProgram.h"
#include "Support/PlainUser.h"

namespace UnusableTmpDir
{
    using PluginTestSupport::Count;
    using RelayEndToEnd::c_childLsanOptions;
    using RelayEndToEnd::c_safetyLimit;
    using RelayEndToEnd::RelayInstall;
    using RelayEndToEnd::StandInStart;
    using testing::Contains;

    namespace fs = boost::filesystem;

    enum class Kind
    {
        Missing,
        RegularFile,
        Fifo,
        ReadOnly,
        Relative, // usable, from the client's working folder
    };

    struct Case
    {
        const char* name;
        Kind kind;
        const char* driver; // the library the client loads
    };

    class UnusableTmpDirTest : public testing::TestWithParam<Case>
    {
    protected:
        UnusableTmpDirTest()
        {
            const fs::path root = m_install.PluginDir().parent_path();
            switch (GetParam().kind)
            {
            case Kind::Missing:
                m_tmp = root / "missing" / "tmp";
                break;
            case Kind::RegularFile:
                m_tmp = root / "tmp-file";
                ScopedTempDir::WriteFile(m_tmp, "a file where the temporary directory should be");
                break;
            case Kind::Fifo:
                m_tmp = root / "tmp-fifo";
                if (::mkfifo(m_tmp.c_str(), 0600) != 0)
                    throw std::runtime_error("mkfifo");
                break;
            case Kind::ReadOnly:
                m_tmp = root / "tmp-read-only";
                fs::create_directory(m_tmp);
                break;
            case Kind::Relative:
                m_tmp = "reltmp";
                fs::create_directory(root / m_tmp);
                break;
            }
            m_workDir = root;
            // What the client reads of the build and source trees, which may
            // lie where only root may enter.
            m_hostProgram = root / "sim-ica-host";
            fs::copy_file(SIM_ICA_HOST, m_hostProgram);
            m_sanitizerEnv = TestSupport::SanitizerEnvIn(root, {c_childLsanOptions});
            // Everything the client and the plug-in write belongs to the user they run as.
            const uid_t user = TestSupport::PlainUserId();
            Own(root, user);
            for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
                Own(it->path(), user);
            if (GetParam().kind == Kind::ReadOnly)
                fs::permissions(m_tmp, fs::owner_read | fs::owner_exe);
        }

        ~UnusableTmpDirTest() override
        {
            RelayEndToEnd::EndRun(m_install, m_phone, m_host);
        }

        static void Own(const fs::path& path, uid_t user)
        {
            if (::lchown(path.c_str(), user, user) != 0)
                throw std::runtime_error("lchown " + path.string());
        }

        void StartHost()
        {
            std::vector<std::string> args{"--driver", (m_install.PluginDir() / GetParam().driver).string(),
                                          "--socket", m_install.SocketPath(), "--period", "10"};
            const std::vector<std::string> realClient = RelayEndToEnd::RealClientArgs();
            args.insert(args.end(), realClient.begin(), realClient.end());
            std::vector<std::string> env{"TMPDIR=" + m_tmp.string(), "XDG_DATA_HOME=" + m_install.DataDir().string(),
                                         "XDG_RUNTIME_DIR="};
            env.insert(env.end(), m_sanitizerEnv.begin(), m_sanitizerEnv.end());
            const std::vector<std::string> patient = RelayEndToEnd::PatientStandInEnv();
            env.insert(env.end(), patient.begin(), patient.end());
            args.insert(args.begin(), {"--chdir=" + m_workDir.string(), m_hostProgram.string()});
            const TestSupport::CommandLine line = TestSupport::AsPlainUser("/usr/bin/env", args);
            m_host = std::make_unique<ChildProgram>(line.program, line.args, env, c_safetyLimit);
        }

        std::string Log(bool whole = false) const { return RelayEndToEnd::PluginLogText(m_install, whole); }

        RelayInstall m_install;
        fs::path m_tmp;     // TMPDIR, from m_workDir
        fs::path m_workDir; // the client's
        fs::path m_hostProgram;
        std::vector<std::string> m_sanitizerEnv;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    INSTANTIATE_TEST_SUITE_P(
        TmpDirs, UnusableTmpDirTest,
        testing::Values(Case{"MissingThroughLoader", Kind::Missing, "libSonshim.so"},
                        Case{"MissingDirect", Kind::Missing, "libSonvale.so"},
                        Case{"RegularFileThroughLoader", Kind::RegularFile, "libSonshim.so"},
                        Case{"RegularFileDirect", Kind::RegularFile, "libSonvale.so"},
                        Case{"FifoThroughLoader", Kind::Fifo, "libSonshim.so"},
                        Case{"FifoDirect", Kind::Fifo, "libSonvale.so"},
                        Case{"ReadOnlyThroughLoader", Kind::ReadOnly, "libSonshim.so"},
                        Case{"ReadOnlyDirect", Kind::ReadOnly, "libSonvale.so"},
                        Case{"RelativeThroughLoader", Kind::Relative, "libSonshim.so"},
                        Case{"RelativeDirect", Kind::Relative, "libSonvale.so"}),
        [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

    TEST_P(UnusableTmpDirTest, ClientLivesAndTheRequestsAreAnswered)
    {
        ASSERT_NO_FATAL_FAILURE(StartHost());
        ASSERT_TRUE(m_host->WaitFor("ready")) << testing::PrintToString(m_host->Lines());
        EXPECT_THAT(m_host->Lines(), Contains("open 0 size 48"));

        m_phone = RelayEndToEnd::StartPhone(m_install.SocketPath(),
                                            {"--requests", "4", "--window", "4", "--timeout", "120"});
        EXPECT_EQ(0, m_phone->Wait());
        EXPECT_THAT(m_phone->Lines(), Contains("requests 4 sent 4 resent 0 answered 4 unanswered 0 events 0"));
        EXPECT_THAT(m_phone->Lines(), Contains("sessions 1: open"));
        m_phone.reset();

        RelayEndToEnd::CloseHost(*m_host);

        const std::vector<StandInStart> starts = RelayEndToEnd::StandInStarts(m_install.PluginDir());
        ASSERT_EQ(1u, starts.size());
        EXPECT_TRUE(RelayEndToEnd::EndsInTime(starts[0].pid)) << starts[0].pid;

        const std::string log = Log(true);
        const bool relative = GetParam().kind == Kind::Relative;
        EXPECT_EQ(relative ? 0u : 1u,
                  Count(log, "No early log file (TMPDIR '" + m_tmp.string() + "'): Can't open file "))
            << log;
        const std::string base = fs::canonical(relative ? m_workDir / m_tmp : fs::path("/tmp")).string();
        EXPECT_EQ(1u, Count(log, "LaunchMediaExe: MediaExe gets TMPDIR=" + base + "/SpAppShMem-")) << log;
        EXPECT_EQ(0u, Count(log, "unable to create memory")) << log;
    }
}
