// The named entry "SharedMemTranspTest" as people run it: through the
// framework's entry runner, one process per role, both with one temporary
// folder (the segment's key files lie there). Where a test waits for the
// statistics or for traffic, it runs the same soak with a short statistics
// period and a peer time-out that a held-up machine does not reach, and ends
// a side with a key press.

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"
#include "Support/SharedMemKeys.h"

namespace SharedMemTranspEntryTests
{
    namespace
    {
        using testing::Contains;
        using testing::Each;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::Not;
        using testing::StartsWith;

        const auto c_safetyLimit = std::chrono::seconds(60);
        // The soak's times where a test waits for its statistics.
        const char* const c_statsPeriodMs = "300";
        const char* const c_patientMs = "60000";

        class SharedMemTranspEntryTest : public testing::Test
        {
        protected:
            SharedMemTranspEntryTest()
            {
                if (const char* old = ::getenv("TMPDIR"))
                    m_oldTmp = std::string(old);
                ::setenv("TMPDIR", m_dir.Path().c_str(), 1);
            }

            ~SharedMemTranspEntryTest() override
            {
                m_client.reset();
                m_server.reset();
                SweepSharedMemKey(m_key);
                if (m_oldTmp)
                    ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
                else
                    ::unsetenv("TMPDIR");
            }

            // Through the named entry. env: "NAME=value" entries for the process.
            static std::unique_ptr<ChildProgram> Run(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env = {})
            {
                return RunWith({"/entry", "SharedMemTranspTest"}, args, env);
            }

            // The same soak with the test's times.
            static std::unique_ptr<ChildProgram> RunSoon(const std::vector<std::string>& args,
                                                         const std::vector<std::string>& env = {})
            {
                return RunWith({"--times", c_statsPeriodMs, c_patientMs}, args, env);
            }

            static std::unique_ptr<ChildProgram> RunWith(std::vector<std::string> all,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& env)
            {
                all.insert(all.end(), args.begin(), args.end());
                return std::make_unique<ChildProgram>(SHM_ENTRY_RUNNER, all, env, c_safetyLimit);
            }

            ScopedTempDir m_dir;
            boost::optional<std::string> m_oldTmp;
            std::string m_key = SharedMemTestKey("ShmE");
            std::unique_ptr<ChildProgram> m_server;
            std::unique_ptr<ChildProgram> m_client;
        };

        TEST_F(SharedMemTranspEntryTest, AnyOtherArgumentCountPrintsTheUsage)
        {
            const std::vector<std::vector<std::string>> cases = {{}, {"1"}, {"1", "name", "extra"}};
            for (const auto& args : cases)
            {
                SCOPED_TRACE(testing::PrintToString(args));
                const auto child = Run(args);
                EXPECT_EQ(0, child->Wait());
                EXPECT_THAT(child->Lines(), ElementsAre("usage: boolIsServer memName"));
            }
        }

        TEST_F(SharedMemTranspEntryTest, ClientWithoutServerEndsWithTheAttachFailure)
        {
            m_client = Run({"false", m_key});
            EXPECT_EQ(0, m_client->Wait());
            EXPECT_THAT(m_client->Lines(),
                        ElementsAre(StartsWith("state: Error; unable to attach to memory, name '" + m_key + "': ")));
        }

        // A stranger's segment at the key in the shared temporary folder: the
        // server makes its own in a folder of its own all the same, and a
        // client attached to the stranger's bytes refuses them and leaves them.
        TEST_F(SharedMemTranspEntryTest, StrangersSegmentAtTheKeyNeitherStopsTheServerNorIsTaken)
        {
            const std::wstring wkey(m_key.begin(), m_key.end());
            SharedMemTranspTests::RawSegment stranger(wkey, m_dir.Path().string());
            ASSERT_TRUE(stranger.Create(4096));
            stranger.Put(0, std::string(4096, '\x5a'));
            m_server = RunSoon({"1", m_key});
            std::string folder;
            ASSERT_TRUE(m_server->WaitForPrefix("key folder: ", folder)) << testing::PrintToString(m_server->Lines());
            EXPECT_EQ(boost::filesystem::canonical(m_dir.Path()).string(),
                      boost::filesystem::path(folder.substr(12)).parent_path().string());
            ASSERT_TRUE(m_server->WriteInput("q"));
            EXPECT_EQ(0, m_server->Wait());

            m_client = Run({"0", m_key});
            EXPECT_EQ(0, m_client->Wait());
            EXPECT_THAT(m_client->Lines(), ElementsAre("state: Error; wrong magic"));
            EXPECT_EQ(std::string(8, '\x5a'), stranger.Get(0, 8));
            EXPECT_EQ(0x5a5a5a5au, stranger.Word(20));
        }

        TEST_F(SharedMemTranspEntryTest, LoneServerWaitsWithEmptyStatisticsUntilAKeyIsPressed)
        {
            m_server = RunSoon({"true", m_key});
            std::string stats;
            ASSERT_TRUE(m_server->WaitForPrefix("recv ", stats));
            EXPECT_EQ("recv (empty); send (empty)", stats);
            ASSERT_TRUE(m_server->WriteInput("q"));
            EXPECT_EQ(0, m_server->Wait());
            const std::vector<std::string> lines = m_server->Lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_THAT(lines[0], StartsWith("key folder: /"));
            EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()), Each("recv (empty); send (empty)"));
        }

        TEST_F(SharedMemTranspEntryTest, ConnectedPairSendsBothWaysInOrderUntilOneSideEnds)
        {
            // The server tells its key folder, which the client is given as
            // its TMPDIR. A key whose number another segment holds fails the
            // server's create: the pair takes the next key.
            std::string folder;
            for (int index = 1; index <= 5 && folder.empty(); ++index)
            {
                m_server = RunSoon({"1", m_key});
                std::string first;
                ASSERT_TRUE(m_server->WaitForMatch([](const std::string&) { return true; }, first));
                if (first.compare(0, 12, "key folder: ") == 0)
                {
                    folder = first.substr(12);
                    break;
                }
                ASSERT_THAT(first, StartsWith("state: Error; unable to create memory"));
                EXPECT_EQ(0, m_server->Wait());
                m_server.reset();
                m_key = SharedMemTestKey("ShmE", index);
            }
            ASSERT_FALSE(folder.empty());
            m_client = RunSoon({"0", m_key}, {"TMPDIR=" + folder});
            std::string first;
            ASSERT_TRUE(m_client->WaitForPrefix("state: ", first));
            ASSERT_EQ("state: Connected", first) << testing::PrintToString(m_server->Lines());
            ASSERT_TRUE(m_server->WaitFor("state: Connected"));

            // Statistics with traffic both ways on each side: each has sent,
            // and taken in order what the other sent.
            const std::regex traffic("recv packets [1-9][0-9]*, size [0-9.]+[KMG]?; send packets [1-9][0-9]*, size "
                                     "[0-9.]+[KMG]?");
            for (ChildProgram* side : {m_server.get(), m_client.get()})
            {
                std::string stats;
                ASSERT_TRUE(side->WaitForMatch([&](const std::string& line) { return std::regex_match(line, traffic); },
                                               stats))
                    << testing::PrintToString(m_server->Lines()) << testing::PrintToString(m_client->Lines());
            }

            // A key ends the client; the server sees the segment say so.
            ASSERT_TRUE(m_client->WriteInput("q"));
            EXPECT_EQ(0, m_client->Wait());
            EXPECT_EQ(0, m_server->Wait());
            const std::vector<std::string> clientLines = m_client->Lines();
            const std::vector<std::string> serverLines = m_server->Lines();
            EXPECT_EQ("state: Disconnected; Disc by header value", serverLines.back());
            for (const auto* lines : {&clientLines, &serverLines})
                EXPECT_THAT(*lines, Not(Contains(StartsWith("Recv wrong num"))));
        }
    }
}
