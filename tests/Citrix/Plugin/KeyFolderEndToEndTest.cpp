// Where the plug-in's segments get their keys, end to end (sim-ica-host ->
// Sonshim -> Sonvale -> stand-in MediaBridge <-> sim-softphone --control):
// segment names are the tick of a clock every process can read, so anyone
// can work out the key-file names; the plug-in keeps its key files in a
// folder of its own, and hands that folder to its media bridge. Another
// user who shares the temporary folder takes nothing from the link, nor keeps
// the plug-in from its segment by holding the keys of the next files ahead,
// and two clients whose plug-ins make their segments in the same millisecond
// do not meet in each other's. A client killed outright leaves its plug-in's
// key folder behind, and the next plug-in that makes one in that folder
// removes it. A client in a sandbox that maps its user alone, where root's
// folders show as nobody's, still makes its key folder, also where the
// sandbox nests a second user namespace. Every wait has a safety limit that
// only turns a hang into a failure.

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/RelayEndToEnd.h"
#include "QtSharedMemTransp/Segment.h"
#include "Support/ChildProgram.h"
#include "Support/InNamespaces.h"
#include "Support/PlainUser.h"
#include "Support/RootlessNamespace.h"
#include "Support/ScopedTempDir.h"
#include "Support/SharedMemKeys.h"

namespace KeyFolderEndToEnd
{
    using RelayEndToEnd::c_safetyLimit;
    using RelayEndToEnd::RelayInstall;
    using testing::Contains;

    namespace fs = boost::filesystem;
    namespace Seg = QtSharedMemTransp::Segment;

    // The ticks of the plug-in's segments, in the order it made them.
    std::vector<std::uint32_t> SegmentTicks(const std::string& log)
    {
        static const std::regex c_server("Server name 'SpAppShMem([0-9]+)'");
        std::vector<std::uint32_t> ticks;
        for (std::sregex_iterator it(log.begin(), log.end(), c_server), end; it != end; ++it)
            ticks.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1])));
        return ticks;
    }

    std::unique_ptr<ChildProgram> StartPhone(const RelayInstall& install, int requests)
    {
        return RelayEndToEnd::StartPhone(install.SocketPath(),
                                         {"--requests", std::to_string(requests), "--window", "4", "--timeout", "60"});
    }

    std::string Answered(int requests)
    {
        return " answered " + std::to_string(requests) + " unanswered 0 events 0";
    }

    // One softphone run of requests through a client whose TMPDIR is
    // tmpDir: every request is answered, in one session where no held-up
    // stand-in cost a restart; log is the plug-in's.
    void AnswerEveryRequest(const RelayInstall& install, const std::string& tmpDir, int requests,
                            std::unique_ptr<ChildProgram>& host, std::unique_ptr<ChildProgram>& phone, std::string& log)
    {
        host = RelayEndToEnd::StartRelayHost(install, install.SocketPath(), {}, {"TMPDIR=" + tmpDir});
        ASSERT_TRUE(host->WaitFor("ready"));
        phone = StartPhone(install, requests);
        EXPECT_EQ(0, phone->Wait());
        const std::vector<std::string> lines = phone->Lines();
        EXPECT_THAT(lines, Contains(testing::HasSubstr(Answered(requests))));
        phone.reset();
        RelayEndToEnd::CloseHost(*host);
        log = RelayEndToEnd::PluginLogText(install, true);
        if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(install.PluginDir(), log) == 0)
        {
            EXPECT_THAT(lines, Contains("sessions 1: open"));
        }
    }

    // Another user's program (nobody's) plants key files and a segment in
    // the temporary folder the plug-in shares with that user: sticky and
    // open to all, as /tmp is.
    class ForeignKeyFilesTest : public testing::Test
    {
    protected:
        // Names for the segments the plug-in may make in the next minute;
        // the case takes a few seconds.
        static constexpr unsigned long c_plantedMs = 60000;

        void SetUp() override
        {
            if (::geteuid() != 0)
                GTEST_SKIP() << "the other user's program runs as nobody, which only root can start";
        }

        ~ForeignKeyFilesTest() override
        {
            RelayEndToEnd::EndRun(m_install, m_phone, m_host);
            if (m_segment != -1)
                ::shmctl(m_segment, IPC_RMID, nullptr);
        }

        // Runs KeyPlanter as the other user over the shared folder, and
        // takes what it planted from its line.
        void Plant()
        {
            ASSERT_EQ(0, ::chmod(m_shared.Path().c_str(), 01777));
            // The build tree may lie where only root may enter.
            const fs::path program = m_programs.Path() / "KeyPlanter";
            fs::copy_file(KEY_PLANTER, program);
            ASSERT_EQ(0, ::chmod(m_programs.Path().c_str(), 0755));
            const std::vector<std::string> env = TestSupport::SanitizerEnvIn(m_programs.Path());
            const TestSupport::CommandLine line =
                TestSupport::AsPlainUser(program.string(), {m_shared.Path().string(), std::to_string(c_plantedMs)});
            ChildProgram planter(line.program, line.args, env, c_safetyLimit);
            ASSERT_EQ(0, planter.Wait()) << testing::PrintToString(planter.Lines());
            const std::vector<std::string> lines = planter.Lines();
            ASSERT_EQ(1u, lines.size()) << testing::PrintToString(lines);
            unsigned first = 0;
            ASSERT_EQ(4, std::sscanf(lines[0].c_str(), "planted %u %lu links %lu segment %d", &first, &m_count,
                                     &m_links, &m_segment))
                << lines[0];
            m_first = first;
            ASSERT_EQ(c_plantedMs, m_count);
        }

        RelayInstall m_install;
        ScopedTempDir m_shared;
        ScopedTempDir m_programs;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
        // What KeyPlanter planted: names for the ticks m_first on, m_links
        // of them hard links to its key file; its segment.
        std::uint32_t m_first = 0;
        unsigned long m_count = 0;
        unsigned long m_links = 0;
        int m_segment = -1;
    };

    // Before the client starts, the other user has planted links to a key
    // file of theirs, whose segment looks like this protocol's, and dangling
    // links at every key-file name the plug-in's segments could take. The
    // plug-in makes its segment all the same, its one media bridge joins it
    // and answers every request, and the other user's files and segment are
    // left as they were: no process of the plug-in's ever attached there.
    TEST_F(ForeignKeyFilesTest, AnotherUsersPlantedKeysTakeNothingFromTheLink)
    {
        constexpr int c_requests = 24;
        ASSERT_NO_FATAL_FAILURE(Plant());
        std::string log;
        ASSERT_NO_FATAL_FAILURE(AnswerEveryRequest(m_install, m_shared.Path().string(), c_requests, m_host, m_phone, log));
        // Each segment was made while its names were planted.
        const std::vector<std::uint32_t> ticks = SegmentTicks(log);
        EXPECT_FALSE(ticks.empty()) << log;
        for (const std::uint32_t tick : ticks)
            EXPECT_LT(std::uint32_t(tick - m_first), m_count) << "SpAppShMem" << tick << ", planted from " << m_first;

        // Nobody attached to the other user's segment after they left it,
        // and its header is as they wrote it.
        shmid_ds info{};
        ASSERT_EQ(0, ::shmctl(m_segment, IPC_STAT, &info));
        EXPECT_EQ(0u, info.shm_nattch);
        EXPECT_EQ(info.shm_cpid, info.shm_lpid);
        void* const mapped = ::shmat(m_segment, nullptr, SHM_RDONLY);
        ASSERT_NE(reinterpret_cast<void*>(-1), mapped);
        const auto* const segment = static_cast<const std::uint8_t*>(mapped);
        EXPECT_EQ(Seg::c_magic, Seg::LoadWord(segment, Seg::c_magicOffset));
        EXPECT_EQ(Seg::c_linkWaiting, Seg::LoadWord(segment, Seg::c_linkStateOffset));
        EXPECT_EQ(0u, Seg::LoadWord(segment, Seg::c_clientTickOffset));
        EXPECT_EQ(0u, Seg::LoadWord(segment, Seg::c_serverTickOffset));
        ::shmdt(mapped);

        // Every file they planted is still theirs and still there.
        struct stat key{};
        ASSERT_EQ(0, ::lstat((m_shared.Path() / "planter-key").c_str(), &key));
        EXPECT_EQ(TestSupport::PlainUserId(), key.st_uid);
        EXPECT_EQ(1 + m_links, key.st_nlink);
        const fs::path nowhere = m_shared.Path() / "planter-nowhere";
        unsigned long danglingLinks = 0;
        for (fs::directory_iterator it(m_shared.Path()), end; it != end; ++it)
        {
            if (fs::is_symlink(it->symlink_status()) && fs::read_symlink(it->path()) == nowhere)
                ++danglingLinks;
        }
        EXPECT_EQ(m_count - m_links, danglingLinks);
    }

    // Set in the copy of this program that runs in IPC and mount namespaces
    // of its own: the folder where a fresh tmpfs is mounted, open to all and
    // sticky, as /tmp is. What the other user holds there is the test's
    // alone (4000 segments take most of the system's slots) and goes with it.
    const char c_heldKeysTmpfsVar[] = "SONVALE_TEST_HELD_KEYS_TMPFS";

    // The client's TMPDIR is on a tmpfs, whose inode numbers come in order.
    // Another user's program (nobody's) reads the inode of a file of its own
    // there and holds the keys of the next GetParam() inodes with segments,
    // and of the next 20 with semaphores of value 0: every file the plug-in
    // makes there for a while, its key folder and key files, has a key
    // somebody holds.
    class KeysHeldAheadTest : public testing::TestWithParam<int>
    {
    protected:
        static constexpr unsigned long c_semaphores = 20;

        void SetUp() override
        {
            if (::geteuid() != 0)
                GTEST_SKIP() << "the other user's program runs as nobody, which only root can start";
        }

        ~KeysHeldAheadTest() override { RelayEndToEnd::EndRun(m_install, m_phone, m_host); }

        // Runs KeyHolder as the other user over the shared folder; the
        // device and inode of its probe file.
        void Hold(const std::string& shared, struct stat& probe)
        {
            const fs::path program = m_programs.Path() / "KeyHolder";
            fs::copy_file(KEY_HOLDER, program);
            ASSERT_EQ(0, ::chmod(m_programs.Path().c_str(), 0755));
            const std::vector<std::string> env = TestSupport::SanitizerEnvIn(m_programs.Path());
            const TestSupport::CommandLine line = TestSupport::AsPlainUser(
                program.string(), {shared, std::to_string(GetParam()), std::to_string(c_semaphores)});
            ChildProgram holder(line.program, line.args, env, c_safetyLimit);
            ASSERT_EQ(0, holder.Wait()) << testing::PrintToString(holder.Lines());
            EXPECT_THAT(holder.Lines(), testing::ElementsAre("held " + std::to_string(GetParam()) + " segments " +
                                                             std::to_string(c_semaphores) + " semaphores"));
            ASSERT_EQ(0, ::stat((shared + "/holder-probe").c_str(), &probe));
        }

        RelayInstall m_install;
        ScopedTempDir m_programs;
        std::unique_ptr<ChildProgram> m_host;
        std::unique_ptr<ChildProgram> m_phone;
    };

    INSTANTIATE_TEST_SUITE_P(HeldKeys, KeysHeldAheadTest, testing::Values(40, 400, 4000),
                             [](const testing::TestParamInfo<int>& param) { return std::to_string(param.param); });

    // The plug-in passes over the key files whose keys are held and makes
    // its segment at a free one: its one media bridge joins it and answers
    // every request, and the other user's segments and semaphores are left
    // as they were, attached by nobody.
    TEST_P(KeysHeldAheadTest, EveryRequestIsAnsweredByOneMediaBridge)
    {
        const char* tmpfs = std::getenv(c_heldKeysTmpfsVar);
        if (tmpfs == nullptr)
        {
            const ScopedTempDir mountPoint;
            TestSupport::RunInNamespaces(
                "-mi", "mount -t tmpfs -o mode=1777 none " + mountPoint.Path().string(),
                {std::string(c_heldKeysTmpfsVar) + "=" + mountPoint.Path().string()});
            return;
        }
        constexpr int c_requests = 24;
        struct stat probe{};
        ASSERT_NO_FATAL_FAILURE(Hold(tmpfs, probe));
        std::string log;
        ASSERT_NO_FATAL_FAILURE(AnswerEveryRequest(m_install, tmpfs, c_requests, m_host, m_phone, log));

        const uid_t nobody = TestSupport::PlainUserId();
        for (ino_t next = 1; next <= static_cast<ino_t>(GetParam()); ++next)
        {
            const int id = ::shmget(SysVKeyOf(probe.st_dev, probe.st_ino + next), 0, 0);
            shmid_ds info{};
            ASSERT_EQ(0, ::shmctl(id, IPC_STAT, &info)) << "inode " << probe.st_ino + next;
            EXPECT_TRUE(info.shm_perm.uid == nobody && info.shm_perm.cuid == nobody &&
                        (info.shm_perm.mode & SHM_DEST) == 0 && info.shm_nattch == 0 && info.shm_lpid == 0)
                << "inode " << probe.st_ino + next;
        }
        for (ino_t next = 1; next <= c_semaphores; ++next)
        {
            const int id = ::semget(SysVKeyOf(probe.st_dev, probe.st_ino + next), 0, 0);
            ASSERT_NE(-1, id) << "inode " << probe.st_ino + next;
            EXPECT_EQ(0, ::semctl(id, 0, GETVAL));
            EXPECT_EQ(0, ::semctl(id, 0, GETPID)) << "inode " << probe.st_ino + next;
        }
    }

    struct TmpDirCase
    {
        const char* name;
        bool shared; // a TMPDIR both clients are given; without it, none
    };

    void PrintTo(const TmpDirCase& param, std::ostream* out)
    {
        *out << param.name;
    }

    // Two clients started together, each with its plug-in, media bridge and
    // softphone. Each client holds the softphone's first frame, the answer
    // that opens the session, on which the plug-in makes its segment at
    // once; the test lets both go at the same moment, so that the two
    // segments get the same name as often as the machine allows.
    class TwoClientsTest : public testing::TestWithParam<TmpDirCase>
    {
    protected:
        struct Client
        {
            RelayInstall install;
            std::unique_ptr<ChildProgram> host;
            std::unique_ptr<ChildProgram> phone;
        };

        ~TwoClientsTest() override
        {
            for (Client& client : m_clients)
            {
                RelayEndToEnd::EndRun(client.install, client.phone, client.host);
            }
            for (const fs::path& path : m_leftovers)
            {
                boost::system::error_code ec;
                fs::remove_all(path, ec);
            }
        }

        // Without a TMPDIR what the client leaves in the temporary folder is
        // the test's to remove: the plug-in's early log, and its key folder,
        // which its media bridge was given as TMPDIR and which that one's
        // own files there keep. The media bridge still runs.
        void NoteLeftovers(const Client& client)
        {
            const std::vector<RelayEndToEnd::StandInStart> starts =
                RelayEndToEnd::StandInStarts(client.install.PluginDir());
            if (!starts.empty())
            {
                std::ifstream in("/proc/" + std::to_string(starts.back().pid) + "/environ", std::ios::binary);
                for (std::string entry; std::getline(in, entry, '\0');)
                {
                    // Only a key folder of the plug-in's making goes.
                    const fs::path dir = entry.rfind("TMPDIR=", 0) == 0 ? entry.substr(7) : std::string();
                    if (dir.filename().string().rfind("SpAppShMem-", 0) == 0)
                        m_leftovers.push_back(dir);
                }
            }
            const fs::path earlyLogs = "/tmp/sonvale-" + std::to_string(::geteuid());
            const std::string suffix = "_pid" + std::to_string(client.host->Pid()) + ".log";
            boost::system::error_code ec;
            for (fs::directory_iterator it(earlyLogs, ec), end; !ec && it != end; it.increment(ec))
            {
                const std::string name = it->path().filename().string();
                if (name.size() > suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    m_leftovers.push_back(it->path());
            }
        }

        Client m_clients[2];
        ScopedTempDir m_shared;
        std::vector<fs::path> m_leftovers;
    };

    INSTANTIATE_TEST_SUITE_P(TmpDirs, TwoClientsTest,
                             testing::Values(TmpDirCase{"SharedTmpDir", true}, TmpDirCase{"NoTmpDir", false}),
                             [](const testing::TestParamInfo<TmpDirCase>& param) {
                                 return std::string(param.param.name);
                             });

    // Whether or not the names met, each plug-in's one media bridge joins
    // its own segment and answers every request of its softphone.
    TEST_P(TwoClientsTest, EachMediaBridgeJoinsItsOwnPluginsSegment)
    {
        constexpr int c_requests = 24;
        const std::vector<std::string> env =
            GetParam().shared ? std::vector<std::string>{"TMPDIR=" + m_shared.Path().string()}
                              : std::vector<std::string>{};
        // Without a TMPDIR, in the folder every program falls back to.
        const std::vector<std::string> through =
            GetParam().shared ? std::vector<std::string>{}
                              : std::vector<std::string>{"/usr/bin/env", "-u", "TMPDIR", "-u", "XDG_RUNTIME_DIR"};
        for (Client& client : m_clients)
        {
            client.host = RelayEndToEnd::StartRelayHost(client.install, client.install.SocketPath(), {"--hold-frames"},
                                                        env, through);
            ASSERT_TRUE(client.host->WaitFor("ready"));
            client.phone = StartPhone(client.install, c_requests);
        }
        for (Client& client : m_clients)
        {
            std::string held;
            ASSERT_TRUE(client.host->WaitForPrefix("held ", held));
        }
        for (Client& client : m_clients)
            ASSERT_TRUE(client.host->WriteInput("deliver\n"));

        std::vector<std::uint32_t> firstTicks;
        for (Client& client : m_clients)
        {
            EXPECT_EQ(0, client.phone->Wait());
            const std::vector<std::string> lines = client.phone->Lines();
            EXPECT_THAT(lines, Contains(testing::HasSubstr(Answered(c_requests))));
            client.phone.reset();
            if (!GetParam().shared)
                NoteLeftovers(client);
            RelayEndToEnd::CloseHost(*client.host);
            const std::string log = RelayEndToEnd::PluginLogText(client.install, true);
            if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(client.install.PluginDir(), log) == 0)
            {
                EXPECT_THAT(lines, Contains("sessions 1: open"));
            }
            const std::vector<std::uint32_t> ticks = SegmentTicks(log);
            ASSERT_FALSE(ticks.empty()) << log;
            firstTicks.push_back(ticks.front());
        }
        RecordProperty("SameMillisecond", firstTicks[0] == firstTicks[1] ? 1 : 0);
    }

    // The names of the key folders in base.
    std::vector<std::string> KeyFoldersIn(const fs::path& base)
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(base), end; it != end; ++it)
        {
            const std::string name = it->path().filename().string();
            if (name.rfind("SpAppShMem-", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    // Three clients ended in the middle of a session by a signal they do not
    // catch, once a request was answered, one after the other in the TMPDIR
    // they share: each leaves its plug-in's key folder (with what its media
    // bridge put there), its server's segment and the semaphore made for its
    // Qt peer, and the next one's plug-in removes them all. Then one client
    // runs and closes as usual there: its requests are all answered, and no
    // key folder is left.
    TEST(KilledClientsTest, NextClientRemovesTheKeyFoldersOfKilledOnes)
    {
        constexpr int c_killed = 3;
        constexpr int c_signals[c_killed] = {SIGKILL, SIGHUP, SIGKILL};
        constexpr int c_requests = 8;
        const ScopedTempDir base;
        const std::vector<std::string> env{"TMPDIR=" + base.Path().string()};
        // What the killed clients never let go.
        std::vector<int> semaphores;
        std::vector<int> segments;
        for (int i = 0; i < c_killed; ++i)
        {
            SCOPED_TRACE(i);
            RelayInstall install;
            std::unique_ptr<ChildProgram> host = RelayEndToEnd::StartRelayHost(install, install.SocketPath(), {}, env);
            ASSERT_TRUE(host->WaitFor("ready"));
            std::unique_ptr<ChildProgram> phone = StartPhone(install, c_requests);
            std::string answer;
            ASSERT_TRUE(phone->WaitForPrefix("answer 1 ", answer)) << testing::PrintToString(phone->Lines());
            const pid_t client = host->Pid();
            ASSERT_EQ(0, ::kill(client, c_signals[i]));
            // Its media bridge would only give up the silent plug-in after
            // its peer time-out, and writes to the client's output.
            for (const RelayEndToEnd::StandInStart& start : RelayEndToEnd::StandInStarts(install.PluginDir()))
            {
                ::kill(start.pid, SIGKILL);
                EXPECT_TRUE(RelayEndToEnd::EndsInTime(start.pid)) << start.pid;
            }
            EXPECT_EQ(-1, host->Wait());
            RelayEndToEnd::EndRun(install, phone, host);
            const std::vector<std::string> folders = KeyFoldersIn(base.Path());
            ASSERT_EQ(1u, folders.size());
            const std::vector<int> semaphore = SemaphoresOfKeyFilesIn(base.Path() / folders[0]);
            EXPECT_EQ(1u, semaphore.size());
            semaphores.insert(semaphores.end(), semaphore.begin(), semaphore.end());
            for (const SysVSegment& segment : SysVSegments())
            {
                if (segment.creator == client)
                    segments.push_back(segment.id);
            }
        }
        EXPECT_EQ(static_cast<std::size_t>(c_killed), segments.size());

        RelayInstall install;
        std::unique_ptr<ChildProgram> host;
        std::unique_ptr<ChildProgram> phone;
        std::string log;
        ASSERT_NO_FATAL_FAILURE(AnswerEveryRequest(install, base.Path().string(), c_requests, host, phone, log));
        EXPECT_THAT(KeyFoldersIn(base.Path()), testing::IsEmpty());
        RelayEndToEnd::EndRun(install, phone, host);
        for (const int id : semaphores)
        {
            EXPECT_FALSE(SysVSemaphoreExists(id)) << "semaphore " << id;
            ::semctl(id, 0, IPC_RMID);
        }
        for (const int id : segments)
        {
            EXPECT_FALSE(SysVSegmentExists(id)) << "segment " << id;
            ::shmctl(id, IPC_RMID, nullptr);
        }
    }

    // TMPDIR names a folder of the client's user inside another user's
    // (nobody's), who could move it away or swap it for a link while the
    // plug-in works there. The plug-in makes its key folder under /tmp
    // instead, says why, and hands that to its media bridge, which answers
    // every request; nothing of the plug-in's is made in the other user's
    // folder.
    TEST(ForeignPathTest, TmpDirInAnotherUsersFolderIsPassedOver)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the other user's folder is nobody's, which only root can make";
        constexpr int c_requests = 4;
        const ScopedTempDir scratch;
        const fs::path theirs = scratch.Path() / "theirs";
        const fs::path ours = theirs / "ours";
        fs::create_directories(ours);
        ASSERT_EQ(0, ::chmod(ours.c_str(), 0700));
        ASSERT_EQ(0, ::chown(theirs.c_str(), 65534, 65534));
        ASSERT_EQ(0, ::chmod(theirs.c_str(), 0755));

        RelayInstall install;
        std::unique_ptr<ChildProgram> host;
        std::unique_ptr<ChildProgram> phone;
        std::string log;
        ASSERT_NO_FATAL_FAILURE(AnswerEveryRequest(install, ours.string(), c_requests, host, phone, log));
        const std::string tmp = fs::canonical("/tmp").string();
        EXPECT_EQ(1u, PluginTestSupport::Count(log, "TMPDIR '" + fs::canonical(ours).string() +
                                                        "' passed over for the key folder: '" +
                                                        fs::canonical(theirs).string() +
                                                        "' on its path: another user's; made under '" + tmp +
                                                        "' instead"))
            << log;
        EXPECT_EQ(1u, PluginTestSupport::Count(log, "LaunchMediaExe: MediaExe gets TMPDIR=" + tmp + "/SpAppShMem-"))
            << log;
        for (fs::recursive_directory_iterator it(theirs), end; it != end; ++it)
        {
            if (it->path().filename().string().rfind("SpAppShMem-", 0) == 0)
                ADD_FAILURE() << "made in the other user's folder: " << it->path();
        }
        RelayEndToEnd::EndRun(install, phone, host);
    }

    // The client runs as an ordinary user in a user namespace that maps
    // that user alone, as firejail's "noroot" runs it, or in a second one
    // inside it that maps the first one's root back as the user, as
    // bwrap --dev runs it: "/", "/tmp" and the folders above its TMPDIR show
    // as nobody's. The plug-in makes its key folder in TMPDIR all the same,
    // and hands it to its one media bridge, which answers every request.
    class SandboxTest : public testing::TestWithParam<TestSupport::Nesting>
    {
    };

    std::string NestingParamName(const testing::TestParamInfo<TestSupport::Nesting>& param)
    {
        return param.param == TestSupport::Nesting::OneLevel ? "OneLevel" : "Nested";
    }

    INSTANTIATE_TEST_SUITE_P(Nestings, SandboxTest,
                             testing::Values(TestSupport::Nesting::OneLevel, TestSupport::Nesting::Nested),
                             &NestingParamName);

    TEST_P(SandboxTest, ClientInANamespaceThatMapsNoRootAnswersEveryRequest)
    {
        const TestSupport::Nesting nesting = GetParam();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the client runs as another user, which only root can start";
        const std::string missing = TestSupport::NoRootlessNamespace(nesting);
        if (!missing.empty())
            GTEST_SKIP() << missing;
        constexpr int c_requests = 8;
        RelayInstall install;
        const fs::path root = install.PluginDir().parent_path();
        // What the client reads of the build and source trees, which may
        // lie where only root may enter.
        const fs::path hostProgram = root / "sim-ica-host";
        fs::copy_file(SIM_ICA_HOST, hostProgram);
        std::vector<std::string> env = TestSupport::SanitizerEnvIn(root, {RelayEndToEnd::c_childLsanOptions});
        const std::vector<std::string> installEnv = install.Env();
        env.insert(env.end(), installEnv.begin(), installEnv.end());
        env.push_back("XDG_RUNTIME_DIR=");
        const std::vector<std::string> patient = RelayEndToEnd::PatientStandInEnv();
        env.insert(env.end(), patient.begin(), patient.end());
        // The folders the client and the plug-in write in are that user's.
        const uid_t user = TestSupport::RootlessUserId();
        ASSERT_EQ(0, ::chown(root.c_str(), user, user));
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        {
            if (fs::is_directory(it->symlink_status()))
            {
                ASSERT_EQ(0, ::chown(it->path().c_str(), user, user)) << it->path();
            }
        }

        std::vector<std::string> args{"--chdir=" + root.string(), hostProgram.string(),
                                      "--driver", (install.PluginDir() / "libSonshim.so").string(),
                                      "--socket", install.SocketPath(), "--period", "10"};
        const std::vector<std::string> realClient = RelayEndToEnd::RealClientArgs();
        args.insert(args.end(), realClient.begin(), realClient.end());
        const TestSupport::CommandLine line = TestSupport::InRootlessNamespace("/usr/bin/env", args, nesting);
        std::unique_ptr<ChildProgram> host = std::make_unique<ChildProgram>(line.program, line.args, env, c_safetyLimit);
        std::unique_ptr<ChildProgram> phone;
        ASSERT_TRUE(host->WaitFor("ready")) << testing::PrintToString(host->Lines());
        // setpriv, unshare and env each ran the next in their place.
        std::istringstream map(RelayEndToEnd::ReadFile("/proc/" + std::to_string(host->Pid()) + "/uid_map"));
        const std::vector<std::string> mapped{std::istream_iterator<std::string>(map),
                                              std::istream_iterator<std::string>()};
        EXPECT_THAT(mapped, testing::ElementsAre(std::to_string(user), std::to_string(user), "1"));
        EXPECT_EQ(nesting == TestSupport::Nesting::Nested ? 2 : 1, TestSupport::UserNamespaceDepth(host->Pid()));

        phone = StartPhone(install, c_requests);
        EXPECT_EQ(0, phone->Wait());
        const std::vector<std::string> lines = phone->Lines();
        EXPECT_THAT(lines, Contains(testing::HasSubstr(Answered(c_requests))));
        phone.reset();
        RelayEndToEnd::CloseHost(*host);
        const std::string log = RelayEndToEnd::PluginLogText(install, true);
        if (RelayEndToEnd::ExpectOnlyHeldUpRestarts(install.PluginDir(), log) == 0)
        {
            EXPECT_THAT(lines, Contains("sessions 1: open"));
        }
        EXPECT_EQ(1u, PluginTestSupport::Count(log, "LaunchMediaExe: MediaExe gets TMPDIR=" +
                                                        fs::canonical(install.TmpDir()).string() + "/SpAppShMem-"))
            << log;
        EXPECT_EQ(0u, PluginTestSupport::Count(log, "unable to create memory")) << log;
        RelayEndToEnd::EndRun(install, phone, host);
    }
}
