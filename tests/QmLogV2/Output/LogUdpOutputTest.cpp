/*
 * Drives the UDP log device over real sockets and judges it by three things: the datagrams a
 * receiver gets, the text of Info, and the LogError records collected by a log root private to the
 * test. Sending happens on other threads, so a test has to wait for a result: it receives a
 * datagram, polls with WaitUntil, or opens a Gate from a function posted to the device's own
 * thread. Malformed targets run as a parameterized table. The final test stops the network thread
 * for good and therefore runs in a child process.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmLogV2/Output/LogUdpOutput.h"
#include "QmLogV2/Output/QuickFormatter.h"
#include "QmLogV2/Tag.h"
#include "QmNet/BlockedCreate.h"
#include "QmNet/NetThread.h"
#include "QmNet/RawSockets.h"
#include "Support/DelayInitEnv.h"
#include "Support/Gate.h"
#include "Support/LogTestRoot.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using QmLogV2::LogUdpOutput;

    // Registered during static initialization, so the environment is in place before the tests
    // run. GoogleTest takes ownership of the object; the pointer is not to be deleted here.
    const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new TestSupport::DelayInitEnv(true));

    // The last colon in the result is the one before the port. No brackets are added, so an IPv6
    // host would have to bring its own.
    std::string Target(const std::string& host, int port)
    {
        return host + ":" + std::to_string(port);
    }

    // The devices are locals of the test bodies, so they are destroyed before the fixture's log
    // root and receiver, which they depend on.
    class LogUdpOutputTest : public testing::Test
    {
    protected:
        // Datagrams up to (not including) the one that reads end.
        std::vector<std::string> ReceiveUntil(RawNet::UdpReceiver& rx, const std::string& end)
        {
            // The loop also stops when Receive returns false, so a missing end marker shows up as
            // a wrong list and not as an endless wait.
            std::vector<std::string> res;
            std::string got;
            while (rx.Receive(got) && got != end)
                res.push_back(got);
            return res;
        }

        LogTestRoot log;
        // Tests ask it for its port, so no fixed port number has to be free on the machine.
        RawNet::UdpReceiver receiver;
    };

    struct PieceCase
    {
        std::wstring text;
        // Expected datagram sizes in bytes, in order of arrival, with the five bytes of the
        // "[...]" marker counted in.
        std::vector<std::size_t> sizes;
    };

    TEST_F(LogUdpOutputTest, RecordsGoOutIn512BytePiecesMarkedWhileMoreFollows)
    {
        LogUdpOutput device(Target("127.0.0.1", receiver.Port()), log.Root());
        // 1200 bytes split into 512 + 512 + 176; the first two carry the marker and arrive as 517.
        // Exactly 512 bytes leave nothing to follow, so there is one unmarked piece, while 513
        // give a marked piece and a single byte. An empty text sends no datagram at all. The 600
        // two-byte characters give the same sizes as 1200 letters, because the limit counts UTF-8
        // bytes and not characters.
        const std::vector<PieceCase> cases = {
            {std::wstring(1200, L'a'), {517, 517, 176}},
            {std::wstring(512, L'b'), {512}},
            {std::wstring(513, L'c'), {517, 1}},
            {std::wstring(), {}},
            // Two bytes per character: pieces are cut inside characters.
            {std::wstring(600, L'\u0436'), {517, 517, 176}},
        };
        for (const PieceCase& c : cases)
        {
            device.Write(c.text);
            // Sent through the same device after the text, so whatever arrives before it belongs
            // to the current case. For the empty text it is the first datagram to arrive.
            device.Write(L"end");
            const std::vector<std::string> got = ReceiveUntil(receiver, "end");
            std::vector<std::size_t> sizes;
            std::string joined;
            for (std::size_t i = 0; i < got.size(); ++i)
            {
                sizes.push_back(got[i].size());
                const bool last = i + 1 == got.size();
                // Checks both directions at once: each piece but the last must end in the marker,
                // and the last must not.
                EXPECT_EQ(got[i].size() > 5 && got[i].compare(got[i].size() - 5, 5, "[...]") == 0, !last);
                // Cutting a marked piece back to 512 bytes removes the marker, so the joined
                // pieces can be compared with the whole text.
                joined += last ? got[i] : got[i].substr(0, 512);
            }
            EXPECT_EQ(sizes, c.sizes) << c.text.size();
            EXPECT_EQ(joined, Utils::WstringToUtf8(c.text));
        }
        EXPECT_EQ(Utils::WstringToUtf8(device.Info()), Target("127.0.0.1", receiver.Port()) + " enabled ok");
        EXPECT_TRUE(log.TakeTexts("LogError").empty());
    }

    TEST_F(LogUdpOutputTest, IPv6TargetsWithAndWithoutBracketsSendFromAnIPv6Socket)
    {
        // A machine without the IPv6 loopback address cannot run this test, which is then skipped
        // and not failed.
        if (!RawNet::HasAddress("::1"))
            GTEST_SKIP() << "no ::1 here";
        RawNet::UdpReceiver v6("::1");
        // Without brackets the host has colons of its own, so only the last colon can be taken as
        // the one before the port.
        for (const std::string& target :
             {"[::1]:" + std::to_string(v6.Port()), "::1:" + std::to_string(v6.Port())})
        {
            LogUdpOutput device(target, log.Root());
            device.Write(L"over v6");
            std::string got;
            ASSERT_TRUE(v6.Receive(got)) << target;
            EXPECT_EQ(got, "over v6");
        }
        EXPECT_TRUE(log.TakeTexts("LogError").empty());
    }

    struct BadTarget
    {
        std::string target;
        // The part of the report that follows the target and ": ".
        std::string reason;
    };

    // Does not derive from LogUdpOutputTest, since nothing is to be sent here and no receiver is
    // needed.
    class LogUdpOutputBadTargetTest : public testing::TestWithParam<BadTarget>
    {
    };

    TEST_P(LogUdpOutputBadTargetTest, ABadTargetMakesABlockedDeviceAndOneReport)
    {
        const BadTarget& c = GetParam();
        LogTestRoot log;
        LogUdpOutput device(c.target, log.Root());
        // Read straight after construction and without waiting, so the report has to be made by
        // the constructor itself. Taking it also empties the list for the check at the end.
        EXPECT_EQ(log.TakeTexts("LogError"),
                  std::vector<std::string>{"UDP device error '" + c.target + ": " + c.reason + "'"});
        EXPECT_EQ(Utils::WstringToUtf8(device.Info()), c.target + " disabled blocked");
        device.Write(L"dropped");
        // SetEnabled returns the state before the call: false because the device started disabled,
        // then true because the first call was still remembered. Being blocked is kept apart from
        // that flag and survives both calls.
        EXPECT_FALSE(device.SetEnabled(true));
        EXPECT_TRUE(device.SetEnabled(false));
        EXPECT_EQ(Utils::WstringToUtf8(device.Info()), c.target + " disabled blocked");
        // Neither the dropped write nor the attempt to enable the device may add a second report.
        EXPECT_TRUE(log.TakeTexts("LogError").empty());
    }

    // Shared by the rows whose host is acceptable but whose port is empty, out of range or not
    // made of digits alone.
    const char* const c_badPort = "the port is not a decimal number from 1 to 65535";

    INSTANTIATE_TEST_SUITE_P(Targets, LogUdpOutputBadTargetTest,
                             testing::Values(BadTarget{"127.0.0.1", "no ':' before the port"},
                                             BadTarget{"", "no ':' before the port"},
                                             BadTarget{":514", "empty host"},
                                             BadTarget{"[]:514", "empty host"},
                                             BadTarget{"loghost:", c_badPort},
                                             BadTarget{"loghost:0", c_badPort},
                                             BadTarget{"loghost:65536", c_badPort},
                                             BadTarget{"loghost:99999999999", c_badPort},
                                             BadTarget{"loghost:-1", c_badPort},
                                             BadTarget{"loghost:+514", c_badPort},
                                             BadTarget{"loghost:5l4", c_badPort},
                                             BadTarget{"loghost: 514", c_badPort},
                                             BadTarget{"a://b://c:514", "a://b://c is an incorrect address"},
                                             BadTarget{"://:514", ":// is an incorrect address"}));

    TEST_F(LogUdpOutputTest, TextsWrittenWhileDisabledAreDropped)
    {
        const std::string target = Target("127.0.0.1", receiver.Port());
        LogUdpOutput device(target, log.Root());
        EXPECT_TRUE(device.SetEnabled(false));
        EXPECT_EQ(Utils::WstringToUtf8(device.Info()), target + " disabled ok");
        // If the text were kept until the device is enabled again, it would be the first datagram
        // received below in place of "sent".
        device.Write(L"dropped");
        // The return value is the previous state, so a repeated call gives back the value it sets.
        EXPECT_FALSE(device.SetEnabled(false));
        EXPECT_FALSE(device.SetEnabled(true));
        device.Write(L"sent");
        std::string got;
        ASSERT_TRUE(receiver.Receive(got));
        EXPECT_EQ(got, "sent");
        EXPECT_TRUE(device.SetEnabled(true));
    }

    // Each text's send fails; the thread is held until both are queued, so
    // both are sent before the first failure comes back. The report is made
    // once, however many failures reach the device.
    TEST_F(LogUdpOutputTest, TheFirstSocketErrorIsReportedOnceAndBlocksTheDevice)
    {
        // Broadcast without SO_BROADCAST: every send fails with EACCES.
        const std::string target = "255.255.255.255:9";
        // Made before the device: the UDP thread may still be inside Open
        // when the test thread sees it open, until the device joins it.
        Gate held;
        // Holds the posted function, and with it the UDP thread, until both texts have been
        // written.
        Gate release;
        // One gate for each round below, so that a wait cannot be satisfied by the opening of an
        // earlier round.
        Gate done[3];
        LogUdpOutput device(target, log.Root());
        device.PostToThreadForTest([&]() {
            held.Open();
            release.WaitOpen();
        });
        // Only after this is the UDP thread known to be inside the posted function; texts written
        // earlier could be sent one at a time.
        ASSERT_TRUE(held.WaitOpen());
        device.Write(L"first");
        device.Write(L"second");
        release.Open();

        // Taking texts removes them from the log root, so the results of each take are gathered
        // here. A second report would then still be seen by the final comparison.
        std::vector<std::string> errors;
        ASSERT_TRUE(RawNet::WaitUntil([&]() {
            for (const auto& text : log.TakeTexts("LogError"))
                errors.push_back(text);
            return !errors.empty();
        }));
        // Both sends and what their failures post have run: the network
        // thread ran the sends and their completions before each call below,
        // and the UDP thread the failures before each posted function.
        for (Gate& round : done)
        {
            // Waits for an empty function to run on the network thread; the gate posted next does
            // the same for the UDP thread. Alternating them lets work that one thread hands to the
            // other finish before the errors are counted.
            QmNet::RunBlocked().Run([]() {});
            device.PostToThreadForTest([&round]() { round.Open(); });
            ASSERT_TRUE(round.WaitOpen());
        }
        for (const auto& text : log.TakeTexts("LogError"))
            errors.push_back(text);
        // The expected message is asked from the system category, so the test does not depend on
        // the wording of the platform.
        const std::string text = boost::system::error_code(EACCES, boost::system::system_category()).message();
        EXPECT_EQ(errors, std::vector<std::string>{"UDP device error '" + text + "'"});
        EXPECT_EQ(Utils::WstringToUtf8(device.Info()), target + " enabled blocked");
        // Switching off and on changes only the enabled flag. The block set by the first error
        // stays for the life of the device as far as this test follows it.
        device.SetEnabled(false);
        device.SetEnabled(true);
        device.Write(L"third");
        EXPECT_EQ(Utils::WstringToUtf8(device.Info()), target + " enabled blocked");
        device.SetEnabled(false);
        EXPECT_EQ(Utils::WstringToUtf8(device.Info()), target + " disabled blocked");
    }

    // The relay's teardown order: the network thread goes for good while the
    // "udp" direction still holds its socket; the logging set-up goes later.
    TEST(LogUdpOutputShutdownTest, NetworkShutdownWhileTheDirectionLivesEndsNormally)
    {
        // EXPECT_EXIT runs the block in a child process, so the shutdown cannot reach other tests.
        // Each way out has its own code: 3 when the first record never arrives, 5 when the UDP
        // thread does not answer, 4 when a text gets out after the shutdown, and 0 only once the
        // direction has been removed.
        EXPECT_EXIT(
            {
                LogTestRoot log;
                RawNet::UdpReceiver rx;
                auto device = boost::make_shared<LogUdpOutput>(Target("127.0.0.1", rx.Port()), log.Root());
                log.Root().ChangeDirections([&](QmLogV2::LogDirections& dirs) {
                    // The direction shares ownership of the device, which keeps it alive after the
                    // local pointer is reset and until Remove("udp"). The raw pointer below is
                    // valid for that span only.
                    dirs.Add(QmLogV2::LogDirections::Direction("udp", QmLogV2::CreateQuickFormatter(), device));
                });
                LogUdpOutput* const direction = device.get(); // owned by the direction alone from here
                device.reset();
                log.R().Add(QmLogV2::g_info, "before shutdown");
                // Other records (the change of directions) come first.
                std::string got;
                while (got.find("before shutdown") == std::string::npos)
                {
                    if (!rx.Receive(got))
                        std::exit(3);
                }
                QmNet::NetThread::ManualShutdown(false);
                log.R().Add(QmLogV2::g_info, "after shutdown");
                // The UDP thread has taken the text (a datagram on the
                // loopback is there once sent); nothing may have gone out.
                Gate taken;
                direction->PostToThreadForTest([&taken]() { taken.Open(); });
                if (!taken.WaitOpen())
                    std::exit(5);
                while (rx.Receive(got, 0))
                {
                    // The loop drains what has already arrived, with a timeout of 0, and searches
                    // each datagram, because the formatter puts more than the bare text into a
                    // record.
                    if (got.find("after shutdown") != std::string::npos)
                        std::exit(4);
                }
                log.Root().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove("udp"); });
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}
