// The client against segments made by hand: a server's header in any state,
// an orphan left by a crashed server, headers that do not fit, offsets
// outside the rings.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>

#include <QSharedMemory>
#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QtSharedMemTransp/SharedMemTranspSides.h"
#include "Support/ChildSignals.h"

// Plays the server's part by hand: a test lays out a segment word by word, creates a client on its
// key, then changes words as a running server would. The outcome is read from two places, the
// notes the client leaves on a Board, waited for by count, and the segment's own words. Words are
// addressed by byte offset: magic at 0, ring sizes at 4 and 8, the server's tick at 12, the link
// state at 20 (1 connected, 2 disconnected). Ring A's write and read offsets follow at 24 and 28,
// its bytes from 32.
extern char** environ;

namespace SharedMemTranspTests
{
    using testing::ElementsAre;

    // A server's segment whose link state says disconnected, with bytes in
    // ring A and a tick that never moves.
    TEST_F(SharedMemTranspTest, ClientTakesALinkMarkedDownThenTimesOutWithoutReadingTheStillServer)
    {
        RawSegment raw(Key());
        ASSERT_TRUE(raw.CreateWithHeader(16, 16, 777, 2));
        raw.Put(32, "stale");
        // Write offset 5 with read offset 0 makes the five bytes of "stale" look unread, so a
        // client that trusted the ring would deliver them.
        raw.SetWord(24, 5);
        // The checks run inside the callback because the short time-out could already have ended
        // the link by the time CreateClient returns. Here the link word has gone from 2 to 1.
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key(), c_shortTimeoutMs), [&]() {
            EXPECT_EQ("state 'Connected'", Narrow(m_client.StatusHere().ToString()));
            EXPECT_EQ(1u, raw.Word(20));
        });
        ASSERT_TRUE(m_board.WaitNotes("cli state", 2));
        m_client.Flush();
        EXPECT_EQ("state 'Disconnected': Disc timeout", m_client.StatusText());
        EXPECT_TRUE(m_board.Notes("cli data").empty());
        // The read offset still at 0 shows that nothing was consumed, which the missing data note
        // alone would not prove.
        EXPECT_EQ(0u, raw.Word(28));
        EXPECT_EQ(2u, raw.Word(20));
    }

    TEST_F(SharedMemTranspTest, ClientReadsTheServersRingOnceTheServerTicks)
    {
        RawSegment raw(Key());
        ASSERT_TRUE(raw.CreateWithHeader(16, 16, 777, 0));
        raw.Put(32, "early");
        raw.SetWord(24, 5);
        m_client.CreateClient(m_client.Profile<ClientProfile>(Key()));
        // The tick must change after the client is created: it is the step from 777 to 778, not
        // the value itself, that shows a live server.
        raw.SetWord(12, 778);
        ASSERT_TRUE(m_board.WaitNotes("cli data", 1));
        EXPECT_THAT(m_board.Notes("cli"), ElementsAre("cli state 'Connected'", "cli data early"));
        // The read offset has caught up with the write offset, 5, so the ring is empty again.
        EXPECT_EQ(5u, raw.Word(28));
    }

    // A crashed server leaves its segment behind; attaching to it succeeds.
    TEST_F(SharedMemTranspTest, OrphanOfACrashedServerIsNeverReadAsLiveData)
    {
        // The orphan is left once as connected (1) and once as disconnected (2), each under its
        // own key.
        for (int link = 1; link <= 2; ++link)
        {
            SCOPED_TRACE(link);
            const std::string key = Narrow(Key(link));
            const std::string linkText = std::to_string(link);
            char* const argv[] = {const_cast<char*>(STALE_SEGMENT_WRITER), const_cast<char*>(key.c_str()),
                                  const_cast<char*>(linkText.c_str()), nullptr};
            pid_t pid = 0;
            const ChildSignalsAttr attr;
            // posix_spawn returns the error number itself, so 0 is the only success. The strings
            // behind argv have to live until it returns.
            ASSERT_EQ(0, ::posix_spawn(&pid, STALE_SEGMENT_WRITER, nullptr, attr.Get(), argv, environ));
            int status = 0;
            // The writer must be gone before the client attaches, or the segment would not be an
            // orphan yet.
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

            // A fresh board for each round keeps the count of state notes from including the
            // previous round's.
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(link), c_shortTimeoutMs),
                                [&]() { EXPECT_EQ("state 'Connected'", Narrow(client.StatusHere().ToString())); });
            ASSERT_TRUE(board.WaitNotes("cli state", 2));
            client.Flush();
            EXPECT_EQ("state 'Disconnected': Disc timeout", client.StatusText());
            EXPECT_TRUE(board.Notes("cli data").empty());

            // The last one out removes the orphan.
            client.Destroy();
            // attach() never creates a segment, so its failure shows that none is left. The client
            // has to be destroyed first, since its own attachment would keep the segment alive.
            QSharedMemory gone(QString::fromStdWString(Key(link)));
            EXPECT_FALSE(gone.attach());
        }
    }

    // What a client finds at attach is checked before it uses any of it.
    TEST_F(SharedMemTranspTest, ClientRefusesAHeaderThatDoesNotFitItsSegment)
    {
        struct Case
        {
            int segmentSize;
            std::uint32_t magic;
            std::uint32_t sizeA;
            std::uint32_t sizeB;
            const char* status;
            // The link word starts at 0. It stays so when the magic is wrong or the segment is too
            // small for a header, and becomes 2 when the magic fits but the ring sizes do not.
            std::uint32_t link; // afterwards
        };
        // A size of 72 is the 40 byte header plus two rings of 16. The sizes 0xFFFFFFFC and 0x100
        // add up to 4294967548, more than 32 bits hold, and must still be refused. Size 6 would
        // fit, 6 + 16 + 40 = 62, so only the multiple of 4 rule rejects it.
        const Case cases[] = {
            {72, 0x0600A307, 16, 16, "state 'Error': wrong magic", 0},
            {72, 0x5600A307, 64, 64, "state 'Error': ring sizes 64 and 64 do not fit the segment size 72", 2},
            {72, 0x5600A307, 0, 16, "state 'Error': empty ring, sizes 0 and 16", 2},
            {72, 0x5600A307, 0xFFFFFFFCu, 0x100,
             "state 'Error': ring sizes 4294967292 and 256 do not fit the segment size 72", 2},
            {72, 0x5600A307, 6, 16, "state 'Error': ring A size 6 is not a multiple of 4", 2},
            {30, 0x5600A307, 16, 16, "state 'Error': segment size 30 is below the header size 40", 0},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.status);
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.Create(c.segmentSize));
            raw.SetWord(0, c.magic);
            raw.SetWord(4, c.sizeA);
            raw.SetWord(8, c.sizeB);
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            EXPECT_EQ(std::string("cli ") + c.status, board.Notes("cli state")[0]);
            EXPECT_EQ(c.link, raw.Word(20));
            // Everything behind the link word must still be zero: 48 bytes of a 72 byte segment, 6
            // of the 30 byte one.
            EXPECT_EQ(std::string(static_cast<std::size_t>(c.segmentSize) - 24, '\0'), raw.Get(24, c.segmentSize - 24));
        }
    }

    // A segment can be attached between its server's create and its header
    // (Qt writes nothing into it, the server writes the header next): all
    // zero. A client takes it once the header is there, or gives up after its
    // time-out.
    TEST_F(SharedMemTranspTest, ClientWaitsForAHeaderNotYetWrittenThenTakesItOrGivesUp)
    {
        for (const bool written : {true, false})
        {
            SCOPED_TRACE(written ? "written" : "never written");
            const int index = written ? 0 : 1;
            RawSegment raw(Key(index));
            ASSERT_TRUE(raw.Create(16 + 16 + 40));
            Board board;
            Side client("cli", board);
            // The long time-out leaves room for the header to be written below; the short one
            // makes the client give up soon.
            client.CreateClient(client.Profile<ClientProfile>(Key(index), written ? c_longTimeoutMs : c_shortTimeoutMs),
                                [&]() {
                                    EXPECT_EQ("state 'Initial'", Narrow(client.StatusHere().ToString()));
                                    EXPECT_EQ(0u, raw.Word(20));
                                });
            if (written)
            {
                // As the server writes it: the sizes, then the magic.
                raw.SetWord(4, 16);
                raw.SetWord(8, 16);
                // The magic goes last because the client is already watching: a magic beside sizes
                // still at 0 would be refused as an empty ring.
                raw.SetWord(0, 0x5600A307);
            }
            ASSERT_TRUE(board.WaitNotes("cli state", 1));
            client.Flush();
            EXPECT_THAT(board.Notes("cli"),
                        ElementsAre(written ? "cli state 'Connected'" : "cli state 'Error': wrong magic"));
            // A client that gave up has left the link word untouched.
            EXPECT_EQ(written ? 1u : 0u, raw.Word(20));
        }
    }

    TEST_F(SharedMemTranspTest, ClientEndsInErrorAtAnOffsetOutsideItsRing)
    {
        struct Case
        {
            std::size_t word;
            // Valid offsets run from 0 to 15, so 16, equal to the ring size, is the first one
            // outside.
            std::uint32_t value;
            const char* status;
        };
        // Two rings of 16: ring A's offsets at 24 and 28, ring B's at 48 and 52.
        const Case cases[] = {
            {24, 16, "state 'Error': ring A write offset 16 is outside its size 16"},
            {28, 99, "state 'Error': ring A read offset 99 is outside its size 16"},
            {48, 16, "state 'Error': ring B write offset 16 is outside its size 16"},
            {52, 0xFFFFFFFFu, "state 'Error': ring B read offset 4294967295 is outside its size 16"},
        };
        for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.status);
            RawSegment raw(Key(i));
            ASSERT_TRUE(raw.CreateWithHeader(16, 16, 1, 0));
            Board board;
            Side client("cli", board);
            client.CreateClient(client.Profile<ClientProfile>(Key(i)));
            // The bad offset is in place before the tick moves from 1 to 2, so the client meets it
            // as soon as the server looks alive.
            raw.SetWord(c.word, c.value);
            raw.SetWord(12, 2);
            ASSERT_TRUE(board.WaitNotes("cli state", 2));
            // Note 0 is the connection, made while the offsets were still good; the error comes
            // second.
            EXPECT_EQ(std::string("cli ") + c.status, board.Notes("cli state")[1]);
            EXPECT_EQ(2u, raw.Word(20));
            client.Flush();
            EXPECT_TRUE(board.Notes("cli data").empty());
        }
    }
}
