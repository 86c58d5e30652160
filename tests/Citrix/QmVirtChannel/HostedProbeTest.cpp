// The driver core inside the probe driver, loaded and driven in process by
// the stand-in client, once with RTLD_LOCAL and once with RTLD_GLOBAL.

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/HostTestSupport.h"
#include "ica-host/IcaHost.h"

namespace HostedProbe
{
    using Bytes = HostBytes;
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::IsEmpty;

    constexpr uintptr_t c_marker = 100542;
    constexpr int c_noData = 21;
    constexpr int c_retry = 30;
    constexpr int c_notOpen = 1000;
    constexpr int c_badChannel = 1017;
    constexpr int c_warmUpPolls = 100;


    Bytes Text(const std::string& text)
    {
        return Bytes(text.begin(), text.end());
    }

    std::string Hex(uint32_t value)
    {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%08x", value);
        return text;
    }

    class HostedProbeTest : public testing::TestWithParam<bool>
    {
    protected:
        HostedProbeTest() : m_log(InProcessProbeLogPath()) {}

        PlatformSim::IcaHostOptions Options() const
        {
            PlatformSim::IcaHostOptions options;
            options.driverPath = SONVALE_PROBE_DRIVER;
            options.globalLoad = GetParam();
            return options;
        }

        PlatformSim::IcaHost& Start(const PlatformSim::IcaHostOptions& options)
        {
            m_host.reset(new PlatformSim::IcaHost(options, [this](const std::string& line) { m_events.push_back(line); }));
            m_host->Load();
            m_events.clear();
            return *m_host;
        }

        // Opens with the defaults and passes the warm-up (whether or not an
        // earlier host in this process passed it already): from here every
        // poll writes the oldest queued packet.
        PlatformSim::IcaHost& StartWarm(const PlatformSim::IcaHostOptions& options)
        {
            auto& host = Start(options);
            EXPECT_EQ(host.Open(), 0);
            for (int i = 0; i < c_warmUpPolls; ++i)
                EXPECT_EQ(host.Poll(), c_noData);
            EXPECT_THAT(host.TakeWrites(), IsEmpty());
            m_events.clear();
            return host;
        }

        // Polls until the queue is empty; the packets written, in order.
        std::vector<Bytes> Drain()
        {
            // Bounded: a queue holds at most 128 packets.
            for (int i = 0; i < 1000 && m_host->Poll() == 0; ++i)
            {
            }
            return m_host->TakeWrites();
        }

        ProbeLogFile m_log;
        std::vector<std::string> m_events;
        std::unique_ptr<PlatformSim::IcaHost> m_host;
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, HostedProbeTest, testing::Values(false, true),
                             &LoadModeName);

    TEST_P(HostedProbeTest, OpenAsksForTheChannelHooksItAndSetsItsMaskBit)
    {
        for (uint16_t channel : {0, 5, 31})
        {
            SCOPED_TRACE(channel);
            auto options = Options();
            options.channel = channel;
            auto& host = Start(options);
            ASSERT_EQ(host.Open(), 0);
            const std::string mask = Hex(uint32_t(1) << channel);
            const std::string number = std::to_string(channel);
            EXPECT_THAT(m_events, ElementsAre("open-channel QmSpVCh channel " + number, "write-hook channel " + number,
                                              "trace 34 1 VdOpen: rc=0", "open 0 size 48",
                                              "mask vd=" + mask + " open=" + mask));
            EXPECT_EQ(host.VdPrivate(), c_marker);
            EXPECT_EQ(host.Close(), 0);
            EXPECT_EQ(host.Errors(), 0u);
            m_host.reset();
        }
        EXPECT_EQ(m_log.Count("Opening channel QmSpVCh"), 3u);
    }

    struct RefusedOpen
    {
        const char* name;
        uint16_t channel;
        int openStatus;
        int hookStatus;
        int expected;
        bool hooked;         // whether the write hook was asked for (the mask is set then)
        const char* logged;  // the core's error record
    };

    TEST_P(HostedProbeTest, RefusedOpenLeavesNoCore)
    {
        const RefusedOpen cases[] = {
            {"open refused", 5, 7, 0, 7, false, "Could not open 'QmSpVCh' channel, rc: 7"},
            {"hook refused", 5, 0, 9, 9, true, "WdVirtualWriteHook failed, rc: 9"},
            {"channel 32", 32, 0, 0, c_badChannel, false, "InitiateQmVirtualChannelDriver failed, rc: 1017"},
            {"channel 65535", 65535, 0, 0, c_badChannel, false, "InitiateQmVirtualChannelDriver failed, rc: 1017"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            auto options = Options();
            options.channel = c.channel;
            options.openStatus = c.openStatus;
            options.hookStatus = c.hookStatus;
            ProbeLogFile log(m_log.Path());
            auto& host = Start(options);

            EXPECT_EQ(host.Open(), c.expected);
            EXPECT_FALSE(host.IsOpen());
            EXPECT_EQ(host.VdChannelMask(), c.hooked ? uint32_t(1) << c.channel : 0u);
            EXPECT_EQ(host.VdPrivate(), 0u);
            EXPECT_EQ(std::count_if(m_events.begin(), m_events.end(),
                                    [](const std::string& e) { return e.rfind("write-hook", 0) == 0; }),
                      c.hooked ? 1 : 0);
            EXPECT_THAT(log.Since(), HasSubstr(c.logged));
            EXPECT_THAT(log.Since(), HasSubstr("InitiateQmVirtualChannelDriver failed, rc: " + std::to_string(c.expected)));
            // No core: the poll says so, and a new open is not a second core.
            EXPECT_EQ(host.Poll(), c_notOpen);
            EXPECT_EQ(host.Errors(), 0u);
            m_host.reset();
        }
        auto& host = Start(Options());
        EXPECT_EQ(host.Open(), 0);
    }

    TEST_P(HostedProbeTest, EchoesEachPacketOncePerPollInOrder)
    {
        auto& host = StartWarm(Options());
        const Bytes first = TestPacket(1, 1);
        const Bytes full = TestPacket(1400, 2);  // exactly the maximum write size
        const Bytes empty;
        for (const Bytes* p : {&first, &full, &empty})
            EXPECT_EQ(host.Deliver(*p), 0);
        // A null block of length 0 is an empty packet too.
        EXPECT_EQ(host.DeliverNull(0), 0);
        // One byte over the maximum is refused by the send and never queued.
        EXPECT_EQ(host.Deliver(TestPacket(1401, 3)), 0);

        for (const Bytes* p : {&first, &full, &empty, &empty})
        {
            EXPECT_EQ(host.Poll(), 0);
            EXPECT_THAT(host.TakeWrites(), ElementsAre(*p));
        }
        EXPECT_EQ(host.Poll(), c_noData);
        EXPECT_THAT(host.TakeWrites(), IsEmpty());
        EXPECT_EQ(m_log.Count("QueueVirtualWrite success: 0"), 4u);
        EXPECT_EQ(host.Errors(), 0u);
    }

    TEST_P(HostedProbeTest, QueueHolds128PacketsAndTakesMoreAfterAWrite)
    {
        auto& host = StartWarm(Options());
        for (unsigned i = 0; i < 131; ++i)
            EXPECT_EQ(host.Deliver(TestPacket(2, i)), 0);
        EXPECT_EQ(m_log.Count("Send queue overrun."), 1u);

        EXPECT_EQ(host.Poll(), 0);
        EXPECT_THAT(host.TakeWrites(), ElementsAre(TestPacket(2, 0)));
        // The write made room for one.
        EXPECT_EQ(host.Deliver(TestPacket(2, 500)), 0);
        EXPECT_EQ(m_log.Count("Send queue overrun."), 1u);

        std::vector<Bytes> expected;
        for (unsigned i = 1; i < 128; ++i)
            expected.push_back(TestPacket(2, i));
        expected.push_back(TestPacket(2, 500));
        EXPECT_EQ(Drain(), expected);
        EXPECT_EQ(m_log.Count("Send queue overrun ended: 3 sends refused."), 1u);
        EXPECT_EQ(host.Errors(), 0u);
    }

    TEST_P(HostedProbeTest, RefusedWriteKeepsThePacketForTheNextPoll)
    {
        auto options = Options();
        options.refuseWrites = 2;
        auto& host = StartWarm(options);
        const Bytes first = TestPacket(10, 1);
        const Bytes second = TestPacket(11, 2);
        EXPECT_EQ(host.Deliver(first), 0);
        EXPECT_EQ(host.Deliver(second), 0);

        EXPECT_EQ(host.Poll(), c_retry);
        EXPECT_EQ(host.Poll(), c_retry);
        EXPECT_THAT(host.TakeWrites(), IsEmpty());
        EXPECT_EQ(host.Poll(), 0);
        EXPECT_THAT(host.TakeWrites(), ElementsAre(first));
        EXPECT_EQ(host.Poll(), 0);
        EXPECT_THAT(host.TakeWrites(), ElementsAre(second));
        EXPECT_EQ(host.Poll(), c_noData);

        EXPECT_EQ(std::count(m_events.begin(), m_events.end(), "write 10 refused 5"), 2);
    }

    struct RefusalRun
    {
        const char* name;
        unsigned refused; // writes the client refuses, from the first offer on
        unsigned taken;   // writes it then takes in a row
        bool endedThen;   // the run is over before the close
    };

    // A refused write is the client's flow control, not an error: a run of
    // refusals is said once when it starts and once with its count when the
    // client has taken a queue's worth of writes (128) in a row, or at the
    // close.
    TEST_P(HostedProbeTest, RefusedWritesAreSaidOncePerRunWithTheirCount)
    {
        const RefusalRun cases[] = {
            {"once, then a queue's worth taken", 1, 128, true},
            {"four hundred, then a queue's worth taken", 400, 128, true},
            {"once, then one write short of a queue's worth", 1, 127, false},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            ProbeLogFile log(m_log.Path());
            auto options = Options();
            options.refuseWrites = c.refused;
            auto& host = StartWarm(options);
            for (unsigned i = 0; i < 128; ++i)
                EXPECT_EQ(host.Deliver(TestPacket(10, i)), 0);
            for (unsigned i = 0; i < c.refused; ++i)
                EXPECT_EQ(host.Poll(), c_retry);
            for (unsigned i = 0; i < c.taken; ++i)
                EXPECT_EQ(host.Poll(), 0);
            const std::string ended =
                "Warning: QueueVirtualWrite refusals ended: " + std::to_string(c.refused) + " writes refused.";
            EXPECT_EQ(log.Count(ended), c.endedThen ? 1u : 0u);
            EXPECT_EQ(host.Close(), 0);
            m_host.reset();

            EXPECT_EQ(log.Count("QueueVirtualWrite failed"), 1u);
            EXPECT_EQ(log.Count("Warning: QueueVirtualWrite failed: 5"), 1u);
            EXPECT_EQ(log.Count("QueueVirtualWrite refusals ended"), 1u);
            EXPECT_EQ(log.Count(ended), 1u);
        }
    }

    // A client that answers a write from a later poll: every second write is
    // refused at its first offer and taken at the next; the order holds.
    TEST_P(HostedProbeTest, LateWriteIsTakenAtTheNextPoll)
    {
        auto options = Options();
        options.lateWriteEvery = 2;
        auto& host = StartWarm(options);
        const std::vector<Bytes> packets{TestPacket(10, 1), TestPacket(11, 2), TestPacket(12, 3), TestPacket(13, 4)};
        for (const Bytes& p : packets)
            EXPECT_EQ(host.Deliver(p), 0);

        for (const int status : {0, c_retry, 0, 0, c_retry, 0, c_noData})
            EXPECT_EQ(host.Poll(), status);
        EXPECT_EQ(host.TakeWrites(), packets);
        EXPECT_EQ(std::count(m_events.begin(), m_events.end(), "write 11 later 5"), 1);
        EXPECT_EQ(std::count(m_events.begin(), m_events.end(), "write 13 later 5"), 1);
        // One run of refusals, over at the close.
        EXPECT_EQ(m_log.Count("QueueVirtualWrite failed: 5"), 1u);
        EXPECT_EQ(host.Close(), 0);
        m_host.reset();
        EXPECT_EQ(m_log.Count("QueueVirtualWrite refusals ended: 2 writes refused."), 1u);
    }

    enum class ReceiveFault
    {
        WrongPrivate,
        NullData,
        AfterClose,
    };

    struct RefusedReceive
    {
        const char* name;
        ReceiveFault fault;
        const char* warning;
    };

    TEST_P(HostedProbeTest, RefusedReceiveAnswersZeroAndDropsThePacket)
    {
        const RefusedReceive cases[] = {
            {"wrong pPrivate", ReceiveFault::WrongPrivate, "Warning: ICADataArrival, incorrect pPrivate data"},
            {"null data", ReceiveFault::NullData, "Warning: ICADataArrival, null data with length 5"},
            {"after close", ReceiveFault::AfterClose, "Warning: ICADataArrival, DriverCore isn't initialized"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            auto options = Options();
            options.wrongPrivate = c.fault == ReceiveFault::WrongPrivate;
            auto& host = StartWarm(options);
            ProbeLogFile log(m_log.Path());
            if (c.fault == ReceiveFault::AfterClose)
            {
                EXPECT_EQ(host.Close(), 0);
            }

            const int status = c.fault == ReceiveFault::NullData ? host.DeliverNull(5) : host.Deliver(TestPacket(5, 1));
            EXPECT_EQ(status, 0);

            EXPECT_EQ(log.Count(c.warning), 1u);
            EXPECT_EQ(host.Poll(), c.fault == ReceiveFault::AfterClose ? c_notOpen : c_noData);
            EXPECT_THAT(host.TakeWrites(), IsEmpty());
            EXPECT_EQ(host.Errors(), 0u);
            m_host.reset();
        }
    }

    TEST_P(HostedProbeTest, CloseDropsQueuedPacketsAndAReopenStartsEmpty)
    {
        auto& host = StartWarm(Options());
        EXPECT_EQ(host.Deliver(TestPacket(3, 1)), 0);
        EXPECT_EQ(host.Close(), 0);
        EXPECT_THAT(m_events, testing::Contains("trace 34 1 VdClose: rc=0"));
        EXPECT_EQ(host.Poll(), c_notOpen);

        ASSERT_EQ(host.Open(), 0);
        EXPECT_EQ(host.VdPrivate(), c_marker);
        EXPECT_EQ(host.Poll(), c_noData);
        EXPECT_EQ(host.Deliver(TestPacket(4, 2)), 0);
        EXPECT_EQ(Drain(), std::vector<Bytes>{TestPacket(4, 2)});
        EXPECT_THAT(host.TakeWrites(), IsEmpty());
    }

    struct FrameFaultCase
    {
        const char* name;
        PlatformSim::IcaHostOptions faults;
        std::vector<Bytes> frames;
        std::vector<Bytes> echoed;
    };

    PlatformSim::IcaHostOptions Faults(unsigned drop, unsigned corrupt, unsigned merge, unsigned split, unsigned nullData,
                                       bool once = false)
    {
        PlatformSim::IcaHostOptions options;
        options.faultOnce = once;
        options.dropEvery = drop;
        options.corruptEvery = corrupt;
        options.mergeEvery = merge;
        options.splitEvery = split;
        options.nullDataEvery = nullData;
        return options;
    }

    TEST_P(HostedProbeTest, FrameFaultsChangeWhatTheDriverReceives)
    {
        const FrameFaultCase cases[] = {
            {"none", Faults(0, 0, 0, 0, 0), {Text("ab"), Text("cd")}, {Text("ab"), Text("cd")}},
            {"drop every 2nd", Faults(2, 0, 0, 0, 0), {Text("a"), Text("b"), Text("c"), Text("d")}, {Text("a"), Text("c")}},
            {"corrupt every frame", Faults(0, 1, 0, 0, 0), {Text("abc")}, {Bytes{'a', 0x9d, 'c'}}},
            {"merge every frame", Faults(0, 0, 1, 0, 0), {Text("a"), Text("b"), Text("c"), Text("d")},
             {Text("ab"), Text("cd")}},
            // The poll that drains comes before anything joins the last one.
            {"merge every 2nd, the last one alone", Faults(0, 0, 2, 0, 0), {Text("a"), Text("b"), Text("c"), Text("d")},
             {Text("a"), Text("bc"), Text("d")}},
            // Frame 6 is due for both: it is split, not held.
            {"merge every 2nd, split every 3rd", Faults(0, 0, 2, 3, 0),
             {Text("ab"), Text("cd"), Text("ef"), Text("gh"), Text("ij"), Text("kl")},
             {Text("ab"), Text("cd"), Text("ef"), Text("ghij"), Text("k"), Text("l")}},
            {"once: the drop and the split hit once, merges go on", Faults(2, 0, 3, 4, 0, true),
             {Text("a"), Text("b"), Text("c"), Text("d"), Text("e"), Text("f"), Text("g"), Text("hi")},
             {Text("a"), Text("c"), Text("d"), Text("e"), Text("fg"), Text("hi")}},
            {"split every 2nd", Faults(0, 0, 0, 2, 0), {Text("abcd"), Text("efgh")},
             {Text("abcd"), Text("ef"), Text("gh")}},
            {"null data every frame", Faults(0, 0, 0, 0, 1), {Text("abc")}, {}},
            {"null data behind a held frame, which goes first", Faults(0, 0, 2, 0, 3), {Text("a"), Text("b"), Text("c")},
             {Text("a"), Text("b")}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            auto options = c.faults;
            options.driverPath = SONVALE_PROBE_DRIVER;
            options.globalLoad = GetParam();
            StartWarm(options);
            for (const auto& frame : c.frames)
                m_host->Feed(frame);
            EXPECT_EQ(Drain(), c.echoed);
            m_host.reset();
        }
    }

    // The warm-up counts from the library's load, so it is seen only in a
    // process that loads the probe for the first time: a child of its own.
    // The exit status names the first step that went wrong.
    int WarmUpFromFirstLoad(bool globalLoad)
    {
        if (::dlopen(SONVALE_PROBE_DRIVER, RTLD_NOW | RTLD_NOLOAD) != nullptr)
            return 2;
        PlatformSim::IcaHostOptions options;
        options.driverPath = SONVALE_PROBE_DRIVER;
        options.globalLoad = globalLoad;
        PlatformSim::IcaHost host(options, nullptr);
        host.Load();
        if (host.Open() != 0 || host.Deliver(TestPacket(7, 1)) != 0)
            return 3;
        for (int i = 0; i < c_warmUpPolls; ++i)
        {
            if (host.Poll() != c_noData)
                return 4;
        }
        if (!host.TakeWrites().empty())
            return 5;
        if (host.Poll() != 0 || host.TakeWrites() != std::vector<Bytes>{TestPacket(7, 1)})
            return 6;
        return 0;
    }

    class ProbeWarmUpDeathTest : public testing::TestWithParam<bool>
    {
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, ProbeWarmUpDeathTest, testing::Values(false, true),
                             &LoadModeName);

    TEST_P(ProbeWarmUpDeathTest, FirstHundredPollsOfTheProcessWriteNothing)
    {
        EXPECT_EXIT(std::exit(WarmUpFromFirstLoad(GetParam())), testing::ExitedWithCode(0), "");
    }
}
