// StartBridge, the plug-in's own relay, for a plug-in in a temporary folder
// that holds the stand-in media bridge as "MediaBridge". The channel side is
// the test's own (ScriptedChannel.h); the segment and the process are real.
// The link between them is the in-process tests' business: its 1000 ms peer
// time-out between two processes is more than a loaded machine guarantees.
// The executable name and the application set-up are made once per process:
// each case runs in a process of its own.

#include "VdiCommon/PluginBridge/PluginBridgeEx.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TesselAppSetup/AppSetupInstance.h"
#include "TesselAppSetup/AppSetupTestDir.h"
#include "Support/ChildProgram.h"
#include "Support/CurrentTestCopy.h"
#include "Support/NoteBoard.h"
#include "Support/OwnProcess.h"
#include "Support/StartedPids.h"
#include "Utils/App/DelayInit.h"
#include "media-bridge/MediaBridge.h"
#include "RecordBoard.h"
#include "ScriptedChannel.h"

namespace PluginBridgeExStartTests
{
    namespace
    {
        using MediaBridgeControl::TranspState;
        using testing::HasSubstr;
        using testing::IsEmpty;

        const char c_smallSegmentsVar[] = "SONVALE_TEST_SMALL_SEGMENTS";

        // This test's own case again, in user and IPC namespaces of its own
        // where no segment may be larger than 1024 bytes; the copy's outcome
        // is the test's. Skips the test where there are no such namespaces.
        void RunWhereSegmentsAreSmall()
        {
            const std::string limit = "echo 1024 > /proc/sys/kernel/shmmax";
            const std::vector<std::string> noEnv;
            if (ChildProgram("/usr/bin/unshare", {"-ri", "--", "/bin/sh", "-c", limit}, noEnv).Wait() != 0)
                GTEST_SKIP() << "no user and IPC namespaces with their own segment limit here (unshare -ri)";
            TestSupport::TakeCopyOutcome(TestSupport::RunCurrentTestCopy(
                {"/usr/bin/unshare", "-ri", "--", "/bin/sh", "-c", limit + " && exec \"$@\"", "sh"},
                {std::string(c_smallSegmentsVar) + "=1"}));
        }

        class StartBridgeTest : public AppSetupTestDir
        {
        protected:
            StartBridgeTest() { ScriptedChannel::g_board = &m_board; }
            ~StartBridgeTest() override
            {
                // The segment goes: the media bridge ends by itself. Waited
                // for before the folder goes with its key files: without them
                // the media bridge cannot detach, and its segment would
                // outlive both processes.
                m_bridge.reset();
                const std::string starts = (m_dir / PlatformSim::c_mediaBridgeStartsFile).string();
                for (const pid_t pid : TestSupport::StartedPids(starts))
                    EXPECT_TRUE(TestSupport::EndsInTime(pid, std::chrono::seconds(30))) << "media bridge " << pid;
                m_records.reset();
                ScriptedChannel::g_board = nullptr;
            }

            void SetUp() override
            {
                InitExe();
                Utils::DelayInitHost::Inst().DoInit();
                m_records = std::make_unique<RecordBoard>(m_board);
                RecordBoard::AllLevelsOn();
                TesselAppSetup::AppSetupInstanceSet(PluginParams());
                boost::filesystem::create_symlink(MEDIA_BRIDGE_PROGRAM, m_dir / "MediaBridge");
            }

            // Returns once the stand-in has written and closed its record of
            // how it was started (it does so first thing); false after the
            // safety net of 30 s.
            bool WaitRecord(int watch) const
            {
                char buffer[4096] __attribute__((aligned(__alignof__(inotify_event))));
                pollfd pfd{watch, POLLIN, 0};
                while (::poll(&pfd, 1, 30000) == 1)
                {
                    const ssize_t size = ::read(watch, buffer, sizeof(buffer));
                    for (ssize_t offset = 0; offset < size;)
                    {
                        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                        if (event->len != 0 && std::string(event->name) == PlatformSim::c_mediaBridgeRecordFile)
                            return true;
                        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    }
                }
                return false;
            }

            std::string ReadRecord() const
            {
                std::ifstream in((m_dir / PlatformSim::c_mediaBridgeRecordFile).string());
                return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }

            TestSupport::NoteBoard m_board;
            std::unique_ptr<RecordBoard> m_records;
            std::unique_ptr<Utils::VirtDestroyList> m_bridge;
        };

        SONVALE_OWN_PROCESS_SUITE(StartBridgeTest);

        TEST_F(StartBridgeTest, ConnectMakesATickNamedSegmentAndStartsTheMediaBridgeBesideThePlugin)
        {
            const int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, m_dir.c_str(), IN_CLOSE_WRITE), 0);
            m_bridge = VdiCommon::PluginBridge::StartBridge();
            EXPECT_EQ(m_board.Notes("R Info: Run shared memory transport").size(), 1u);

            // The media bridge side is made inside the channel's Connected.
            ScriptedChannel::ChannelState(TranspState::Connected);

            // The plug-in's mode: rings of 65536 bytes written in 4 chunks.
            const auto servers = m_board.Notes("R.Bridge_to_prc.ShMemTransp Info: Server ");
            ASSERT_EQ(servers.size(), 1u);
            std::smatch match;
            ASSERT_TRUE(std::regex_search(servers.front(), match,
                                          std::regex("Server name '(SpAppShMem[0-9]+)' buff '65536' chunks '4'$")))
                << servers.front();
            const std::string name = match[1];

            const bool recorded = WaitRecord(watch);
            ::close(watch);
            ASSERT_TRUE(recorded);
            const std::string dir = boost::filesystem::canonical(m_dir).string();
            EXPECT_THAT(ReadRecord(), HasSubstr("argv[1]=Citrix\nargv[2]=" + std::to_string(::getpid()) +
                                                "\nargv[3]=" + name + "\ncwd=" + dir + "\n"));
        }

        // The plug-in's segment cannot be made (larger than the system
        // allows): no media bridge is started for its name, the failed
        // transport goes before its report of the failure is heard, and the
        // side is tried again on a timer, the first failure said at Error
        // level with the shared memory's reason; no drop, the channel side
        // left alone.
        TEST_F(StartBridgeTest, SegmentThatCannotBeMadeStartsNoMediaBridge)
        {
            if (std::getenv(c_smallSegmentsVar) == nullptr)
            {
                RunWhereSegmentsAreSmall();
                return;
            }
            m_bridge = VdiCommon::PluginBridge::StartBridge();
            ScriptedChannel::ChannelState(TranspState::Connected);
            const std::string bridge = "R.Bridge_to_prc Info: ";
            ASSERT_TRUE(m_board.WaitNotes(bridge + "Segment create failed, next try in 100 ms: ", 1));
            // Everything the first two tries posted has run (a third may
            // come meanwhile).
            ScriptedChannel::OnBridge([]() {});

            const std::vector<std::string> errors = m_board.Notes("R.Bridge_to_prc Error: ");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors.front(), HasSubstr("Segment create failed, next try in 50 ms: unable to create "
                                                  "memory, name 'SpAppShMem"));
            EXPECT_THAT(errors.front(), HasSubstr("system-imposed size restrictions"));
            EXPECT_GE(m_board.Notes(bridge + "StartRemoteModule: no segment, no MediaBridge is started").size(), 2u);
            EXPECT_THAT(m_board.Notes(bridge + "OnStateChanged, TcpServer"), IsEmpty());
            EXPECT_THAT(m_board.Notes(bridge + "On Disc"), IsEmpty());
            EXPECT_THAT(m_board.Notes("channel disconnect"), IsEmpty());
            EXPECT_THAT(m_board.Notes("R.Bridge_to_prc.Exec_prcLouncher"), IsEmpty());
        }
    }
}
