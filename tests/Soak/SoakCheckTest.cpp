// The soak's own checks: a damaged echo must never pass as intact, the
// tracker must tell loss, lateness and duplicates apart, a soak passes only
// when echoes came back, and the driver's tally of a killed softphone's
// lines must account for every request.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "Soak/SoakTally.h"
#include "softphone/Soak.h"

namespace SoakCheckTests
{
    using PlatformSim::SoakEchoSeq;
    using PlatformSim::SoakRequest;
    using PlatformSim::SoakSummary;
    using PlatformSim::SoakTrack;
    using Echo = SoakTrack::Echo;

    TEST(SoakEchoTest, IntactRequestsReadBackTheirNumber)
    {
        for (const std::uint32_t seq : {1u, 9u, 10u, 12345u, 4294967295u})
        {
            for (const std::size_t filler : {std::size_t(0), std::size_t(1), std::size_t(3000)})
            {
                SCOPED_TRACE(std::to_string(seq) + " filler " + std::to_string(filler));
                EXPECT_EQ(boost::optional<std::uint32_t>(seq), SoakEchoSeq(SoakRequest(seq, filler)));
            }
        }
    }

    struct Damage
    {
        const char* name;
        std::function<void(MediaBridgeControl::DevVolume&)> apply;
    };

    // Each field, and each part of the name, damaged on its own.
    TEST(SoakEchoTest, DamageAnywhereIsCaught)
    {
        const auto nameChar = [](std::size_t pos, wchar_t c) {
            return [pos, c](MediaBridgeControl::DevVolume& echo) { echo.m_deviceName[pos] = c; };
        };
        const std::vector<Damage> damages{
            {"type", [](MediaBridgeControl::DevVolume& echo) { echo.m_deviceType += 1; }},
            {"volume", [](MediaBridgeControl::DevVolume& echo) { echo.m_deviceVolume += 0.01f; }},
            {"prefix", nameChar(0, L'S')},
            // "soak 1234 xxxxxxxx filler": a digit of the number, of the checksum, of the filler
            {"number", nameChar(6, L'9')},
            {"checksum", nameChar(10, L'0')},
            {"filler", nameChar(20, L'#')},
            {"non-ASCII", nameChar(20, L'\u00e9')},
            {"cut", [](MediaBridgeControl::DevVolume& echo) { echo.m_deviceName.pop_back(); }},
            {"number only", [](MediaBridgeControl::DevVolume& echo) { echo.m_deviceName = L"soak 1234"; }},
            {"leading zero", [](MediaBridgeControl::DevVolume& echo) { echo.m_deviceName.insert(5, L"0"); }},
        };
        for (const Damage& damage : damages)
        {
            SCOPED_TRACE(damage.name);
            MediaBridgeControl::DevVolume echo = SoakRequest(1234, 3000);
            ASSERT_GT(echo.m_deviceName.size(), 21u);
            damage.apply(echo);
            EXPECT_FALSE(SoakEchoSeq(echo));
        }
    }

    struct TrackStep
    {
        // 0: the session closes; otherwise an echo of this number.
        std::uint32_t echo;
        Echo kind;
        std::size_t lost;
    };

    // Requests 1 to 4 go out in session one, 5 to 6 in session two.
    TEST(SoakTrackTest, EchoesAreSortedByWhatBecameOfTheirRequest)
    {
        SoakTrack track;
        for (int i = 0; i < 4; ++i)
            track.Send();
        EXPECT_EQ(track.OnEcho(1).kind, Echo::InOrder);
        EXPECT_EQ(track.OnEcho(1).kind, Echo::Unexpected);
        const SoakTrack::EchoResult skip = track.OnEcho(3);
        EXPECT_EQ(skip.kind, Echo::AfterLoss);
        EXPECT_EQ(skip.lost, 1u);
        // 2 was counted lost: it is no longer awaited.
        EXPECT_EQ(track.OnEcho(2).kind, Echo::Unexpected);
        EXPECT_EQ(track.SessionDown(), 1u);
        EXPECT_EQ(track.InFlight(), 0u);

        EXPECT_EQ(track.Send(), 5u);
        track.Send();
        EXPECT_EQ(track.OnEcho(4).kind, Echo::Late);
        EXPECT_EQ(track.OnEcho(4).kind, Echo::Unexpected);
        EXPECT_EQ(track.OnEcho(6).kind, Echo::AfterLoss);
        EXPECT_EQ(track.OnEcho(7).kind, Echo::Unexpected);
    }

    struct VerdictCase
    {
        const char* name;
        SoakSummary summary;
        const char* result;
    };

    SoakSummary Counts(std::size_t sent, std::size_t delivered, std::size_t dropped, std::size_t corrupt,
                       std::size_t lost, std::size_t unexpected)
    {
        SoakSummary s;
        s.sent = sent;
        s.delivered = delivered;
        s.dropped = dropped;
        s.corrupt = corrupt;
        s.lost = lost;
        s.unexpected = unexpected;
        s.timedOut = true;
        return s;
    }

    // A soak that got nothing back proved nothing: no session, or every
    // request dropped by closed sessions, is no pass.
    TEST(SoakSummaryTest, PassesOnlyWhenEchoesCameBackIntact)
    {
        const VerdictCase cases[] = {
            {"echoes", Counts(10, 8, 2, 0, 0, 0), "result pass"},
            {"no session", Counts(0, 0, 0, 0, 0, 0), "result fail nothing delivered"},
            {"all dropped", Counts(8, 0, 8, 0, 0, 0), "result fail nothing delivered"},
            {"corrupt", Counts(10, 8, 0, 1, 0, 0), "result fail payloads"},
            {"lost", Counts(10, 8, 0, 0, 1, 0), "result fail payloads"},
            {"unexpected", Counts(10, 8, 0, 0, 0, 1), "result fail payloads"},
            {"only damage", Counts(8, 0, 0, 8, 0, 0), "result fail payloads"},
        };
        for (const VerdictCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.summary.Passed(), std::string(c.result) == "result pass");
            EXPECT_EQ(c.summary.Lines().back(), c.result);
        }
    }

    TEST(SoakTallyTest, KilledSoftphoneAccountsForEveryRequest)
    {
        const std::vector<std::string> lines{
            "soak window 4 filler 2000", "session 1 up", "sent 1", "sent 2", "sent 3", "echo 1 1",
            "lost 1 before 3", "echo 2 3", "sent 4", "sent 5", "session 1 down dcRspTimeout", "dropped 2",
            "session 2 up", "sent 6", "sent 7", "late 4", "echo 3 6", "corrupt echo DevVolume", "unexpected 6",
            "sent 8"};
        const SoakTally::PhoneCounts c = SoakTally::Count(lines);
        EXPECT_EQ(c.sessions, 2u);
        EXPECT_EQ(c.sent, 8u);
        EXPECT_EQ(c.delivered, 3u);
        EXPECT_EQ(c.lost, 1u);
        EXPECT_EQ(c.late, 1u);
        EXPECT_EQ(c.corrupt, 1u);
        EXPECT_EQ(c.unexpected, 1u);
        // 7 and 8 were in flight at the kill.
        EXPECT_EQ(c.inFlightAtEnd, 2u);
        EXPECT_EQ(c.dropped, 4u);
        EXPECT_TRUE(c.Consistent(4));
        EXPECT_FALSE(c.Consistent(1));
        EXPECT_EQ(SoakTally::SessionsUp(lines), 2);
    }

    TEST(SoakTallyTest, MoreSettledThanSentIsInconsistent)
    {
        EXPECT_FALSE(SoakTally::Count({"sent 1", "echo 1 1", "echo 2 1"}).Consistent(32));
    }
}
