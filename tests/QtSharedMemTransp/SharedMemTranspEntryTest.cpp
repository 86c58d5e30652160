// The named entry "SharedMemTranspTest" as people run it: through the
// framework's entry runner, one process per role, both with one temporary
// folder (the segment's key files lie there).

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/ChildProgram.h"
#include "Support/ScopedTempDir.h"
#include "Support/SharedMemKeys.h"

namespace SharedMemTranspEntryTests
{
    namespace
    {
        using testing::Contains;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::Not;
        using testing::StartsWith;

        // Both sides have printed their statistics (every 15 s) by then.
        const auto c_safetyLimit = std::chrono::seconds(60);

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

            static std::unique_ptr<ChildProgram> Run(const std::vector<std::string>& args)
            {
                std::vector<std::string> all{"/entry", "SharedMemTranspTest"};
                all.insert(all.end(), args.begin(), args.end());
                return std::make_unique<ChildProgram>(SHM_ENTRY_RUNNER, all, std::vector<std::string>{}, c_safetyLimit);
            }

            ScopedTempDir m_dir;
            boost::optional<std::string> m_oldTmp;
            const std::string m_key = SharedMemTestKey("ShmE");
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

        TEST_F(SharedMemTranspEntryTest, LoneServerWaitsWithEmptyStatistics)
        {
            m_server = Run({"true", m_key});
            std::string stats;
            ASSERT_TRUE(m_server->WaitForPrefix("recv ", stats));
            EXPECT_EQ("recv (empty); send (empty)", stats);
            EXPECT_THAT(m_server->Lines(), ElementsAre("recv (empty); send (empty)"));
        }

        TEST_F(SharedMemTranspEntryTest, ConnectedPairSendsBothWaysInOrderUntilOneSideEnds)
        {
            m_server = Run({"1", m_key});
            // The server says nothing until a client attaches: a client that
            // came too early fails to attach and ends, and another one tries.
            std::string first;
            for (int attempt = 0; attempt < 500; ++attempt)
            {
                m_client = Run({"0", m_key});
                ASSERT_TRUE(m_client->WaitForPrefix("state: ", first));
                if (first == "state: Connected")
                    break;
                ASSERT_THAT(first, StartsWith("state: Error; unable to attach to memory"));
                EXPECT_EQ(0, m_client->Wait());
            }
            ASSERT_EQ("state: Connected", first);
            ASSERT_TRUE(m_server->WaitFor("state: Connected"));

            // The first statistics come after 15 s of traffic.
            const std::regex traffic("recv packets [1-9][0-9]*, size [0-9.]+[KMG]?; send packets [1-9][0-9]*, size "
                                     "[0-9.]+[KMG]?");
            for (ChildProgram* side : {m_server.get(), m_client.get()})
            {
                std::string stats;
                ASSERT_TRUE(side->WaitForPrefix("recv ", stats))
                    << testing::PrintToString(m_server->Lines()) << testing::PrintToString(m_client->Lines());
                EXPECT_TRUE(std::regex_match(stats, traffic)) << stats;
            }

            // The client goes without a word: the server hears its silence.
            const std::vector<std::string> clientLines = m_client->Lines();
            m_client.reset();
            EXPECT_EQ(0, m_server->Wait());
            const std::vector<std::string> serverLines = m_server->Lines();
            EXPECT_EQ("state: Disconnected; Disc timeout", serverLines.back());
            for (const auto* lines : {&clientLines, &serverLines})
                EXPECT_THAT(*lines, Not(Contains(StartsWith("Recv wrong num"))));
        }
    }
}
