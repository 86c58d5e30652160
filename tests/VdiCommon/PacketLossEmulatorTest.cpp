/*
 * Runs PacketLossEmulator through scripted block arrivals on a clock moved by hand, and checks
 * both which blocks it drops and what it logs. Each test calls Make to write the option and build
 * the emulator, Feed to step the clock and offer the blocks, then DropperRecords to read the log.
 * Make has to come first, as Feed uses the emulator it creates. One table holds settings that are
 * accepted, or no setting, with the expected records; the other holds malformed settings, which
 * must leave emulation off after a single warning.
 */
#include "VdiCommon/PacketLossEmulator.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppConfigTestDir.h"
#include "QmLogV2/Log.h"
#include "Support/LogTestRoot.h"
#include "Support/OwnProcess.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Text/StringConv.h"

namespace PacketLossEmulatorTests
{
    namespace
    {
        using namespace std::chrono_literals;
        using testing::ElementsAre;
        using testing::ElementsAreArray;
        using VdiCommon::PacketLossEmulator;

        // One received block: the time since the previous one (since the
        // emulator was made, for the first) and whether it must be dropped.
        // The n-th block (from 1) is n bytes long, so "drop n bytes" names it.
        struct Arrival
        {
            // Added to the test clock just before the block is offered, so no test sleeps and a
            // gap can be exact to the nanosecond.
            std::chrono::nanoseconds after;
            // The value DropPacket must return for this block.
            bool dropped;
        };

        class EmulatorFixture : public AppConfigTestDir
        {
        protected:
            // Writes "MbcAdapterLoss" when given, then makes the configuration
            // and the emulator; the stepped clock starts now.
            void Make(const boost::optional<std::string>& loss)
            {
                // With boost::none no file is written here, so the option is absent; the NoKey
                // scenario relies on that.
                if (loss)
                    WriteFile("config.ini", "MbcAdapterLoss = " + *loss + "\r\n");
                // Made after the file is written, so that the option is already there to be read.
                m_config = std::make_unique<AppUtils::AppConfig>(DefaultParams());
                // The clock callback returns m_now as it stands at each call, so a step made in
                // Feed is the time the emulator sees next.
                m_emulator = std::make_unique<PacketLossEmulator>(m_adapterLog, *m_config, [this]() { return m_now; });
            }

            // Makes one DropPacket call per block, in order. A mismatch doesn't stop the loop, so
            // one run shows every block that went wrong.
            void Feed(const std::vector<Arrival>& arrivals)
            {
                for (std::size_t i = 0; i < arrivals.size(); ++i)
                {
                    // Counts from 1 like the block sizes: a failure in "block 5" belongs with the
                    // record "drop 5 bytes".
                    SCOPED_TRACE("block " + std::to_string(i + 1));
                    // The clock moves before the call, because the gap lies in front of the block
                    // it is listed with.
                    m_now += arrivals[i].after;
                    EXPECT_EQ(arrivals[i].dropped, m_emulator->DropPacket(Utils::ByteArray(i + 1, 0x5A, 0)));
                }
            }

            // "<tag>: <text>" of every record the emulator wrote so far on its
            // node; the log tree's own notes (LogInfo: the node's creation) aside.
            std::vector<std::string> DropperRecords()
            {
                std::vector<std::string> res;
                for (const QmLogV2::LogRecord& record : m_root.Take())
                {
                    // The path joins the root "R", the "MbcAdapter" log this fixture makes and the
                    // emulator's own "Dropper" node. Renaming the log below without changing this
                    // text would leave the result empty.
                    if (record.Path() == "R.MbcAdapter.Dropper" && record.Tag() != "LogInfo")
                        res.push_back(record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
                }
                return res;
            }

        private:
            // Members are destroyed in reverse order: the emulator goes first, then the
            // configuration, the clock value and the logs. Keep the emulator last, so that nothing
            // it was given goes before it.
            LogTestRoot m_root;
            QmLogV2::Log m_adapterLog{m_root.R(), "MbcAdapter", false, QmLogV2::ChildrenDetach::Forbidden};
            // Far from zero on purpose for the check: a delay counted from the clock's zero
            // instead of the emulator's making would be over at once, and block 2 of
            // NothingBeforeTheDelay, after its 29999 ms gap, would be dropped.
            PacketLossEmulator::Clock::time_point m_now{100h};
            std::unique_ptr<AppUtils::AppConfig> m_config;
            std::unique_ptr<PacketLossEmulator> m_emulator;
        };

        // One accepted or absent setting, with the blocks to feed and the complete list of records
        // expected, in order.
        struct Scenario
        {
            const char* name;
            boost::optional<std::string> loss;
            std::vector<Arrival> arrivals;
            std::vector<std::string> records;
        };

        // Lets GoogleTest print a failing case by its name.
        std::ostream& operator<<(std::ostream& out, const Scenario& s)
        {
            return out << s.name;
        }

        // Blocks past every delay used below, with pauses long and short.
        const std::vector<Arrival> c_neverDropped = {
            {0s, false}, {31s, false}, {100ms, false}, {500ms, false}, {100ms, false}, {2s, false}, {100ms, false},
        };

        // A pause is a gap of at least 400 ms. In SinglePacket, block 1 at 30 s starts the wait
        // for one, the gaps of 100, 100 and 399.999999 ms don't count, and block 5 after 400 ms is
        // dropped; the later 500 ms and 10 s gaps drop nothing, as Completed is final. In
        // whole-burst mode the block ending the first pause is kept, and dropping starts with the
        // next block. A zero or negative delay still logs "enabled" but never leaves the first
        // state.
        const Scenario c_scenarios[] = {
            {"NoKey", boost::none, c_neverDropped, {}},
            {"ZeroDelay", std::string("dropAfterSec=0; dropWholePack=0"), c_neverDropped, {"Info: enabled"}},
            {"ZeroDelayWholeBurst",
             std::string(" dropAfterSec = 0 ; dropWholePack = 1 "),
             c_neverDropped,
             {"Info: enabled"}},
            {"NegativeDelay", std::string("dropAfterSec=-5;dropWholePack=1"), c_neverDropped, {"Info: enabled"}},
            {"SinglePacket",
             std::string("dropAfterSec=30; dropWholePack=0"),
             {
                 {30s, false},
                 {100ms, false},
                 {100ms, false},
                 {399999999ns, false}, // just short of a pause
                 {400ms, true},        // ends the pause
                 {100ms, false},
                 {500ms, false},
                 {10s, false},
             },
             {"Info: enabled", "Info: WaitStartTime -> WaitSilence", "Info: WaitSilence -> Completed",
              "Info: drop 5 bytes"}},
            {"WholeBurst",
             std::string("dropAfterSec=30; dropWholePack=1; unused=7"),
             {
                 {30s, false},
                 {100ms, false},
                 {500ms, false}, // ends the pause; the burst after it goes
                 {100ms, true},
                 {399999999ns, true},
                 {100ms, true},
                 {400ms, false}, // the next pause ends the burst
                 {100ms, false},
                 {500ms, false},
                 {100ms, false},
             },
             {"Info: enabled", "Info: WaitStartTime -> WaitSilence", "Info: WaitSilence -> Dropping",
              "Info: drop 4 bytes", "Info: drop 5 bytes", "Info: drop 6 bytes", "Info: Dropping -> Completed"}},
            {"WholeBurstStartingAfterAPause",
             std::string("dropAfterSec=30; dropWholePack=true"),
             {
                 {30s, false},
                 {500ms, false},
                 {600ms, true}, // a pause, but nothing was dropped yet
                 {450ms, false},
                 {100ms, false},
                 {1s, false},
             },
             {"Info: enabled", "Info: WaitStartTime -> WaitSilence", "Info: WaitSilence -> Dropping",
              "Info: drop 3 bytes", "Info: Dropping -> Completed"}},
            {"NothingBeforeTheDelay",
             std::string("dropAfterSec=30; dropWholePack=0"),
             {
                 {0s, false},
                 {29999ms, false}, // the longest pause, but 29 whole seconds
                 {400ms, false},   // 30 seconds: kept, pause or not; pauses count from now on
                 {400ms, true},
                 {400ms, false},
             },
             {"Info: enabled", "Info: WaitStartTime -> WaitSilence", "Info: WaitSilence -> Completed",
              "Info: drop 4 bytes"}},
        };

        class PacketLossEmulatorTest : public EmulatorFixture, public testing::WithParamInterface<Scenario>
        {
        };
        // Every case builds a configuration, and a process allows one.
        SONVALE_OWN_PROCESS_SUITE(PacketLossEmulatorTest);

        // The records are compared as a whole list, so a missing, extra or reordered state change
        // fails even when the right blocks were dropped.
        TEST_P(PacketLossEmulatorTest, DropsAsConfiguredAndLogsEachStep)
        {
            const Scenario& s = GetParam();
            Make(s.loss);
            Feed(s.arrivals);
            EXPECT_THAT(DropperRecords(), ElementsAreArray(s.records));
        }

        // The scenario's name becomes part of the test name, so it must be unique in the table and
        // hold no spaces or punctuation.
        INSTANTIATE_TEST_SUITE_P(Scenarios, PacketLossEmulatorTest, testing::ValuesIn(c_scenarios),
                                 [](const testing::TestParamInfo<Scenario>& param) { return param.param.name; });

        // A setting that must be refused, with the reason the warning has to give.
        struct MalformedCase
        {
            const char* name;
            std::string loss;
            // Only the end of the warning, after "is off: "; the test builds the text before it
            // from the setting.
            std::string reason;
        };

        std::ostream& operator<<(std::ostream& out, const MalformedCase& c)
        {
            return out << c.name;
        }

        // A valid delay beside a broken option must not leak through: with
        // dropAfterSec at 1 in single-packet mode, block 2 would be dropped.
        const std::vector<Arrival> c_afterOneSecond = {{2s, false}, {500ms, false}, {100ms, false}, {1s, false}};

        // Several rows would act like a delay of 1 if parsed loosely: 1.5 cut to an integer, or
        // 4294967297, which is 2^32 + 1 and wraps to 1 in 32 bits. The repeated key is refused
        // although both values are the same.
        const MalformedCase c_malformed[] = {
            {"ItemWithoutEquals", "dropAfterSec=1; dropWholePack", "Can't find '=' in dropWholePack"},
            {"RepeatedKey", "dropAfterSec=1; dropWholePack=0; dropAfterSec=1", "Duplicate key 'dropAfterSec'"},
            {"NoDropWholePack", "dropAfterSec=1", "both 'dropAfterSec' and 'dropWholePack' are required"},
            {"NoDropAfterSec", "dropWholePack=0", "both 'dropAfterSec' and 'dropWholePack' are required"},
            {"KeysAreCaseSensitive", "dropaftersec=1; dropWholePack=0",
             "both 'dropAfterSec' and 'dropWholePack' are required"},
            {"EmptyValue", "", "both 'dropAfterSec' and 'dropWholePack' are required"},
            {"DelayNotAnInteger", "dropAfterSec=1.5; dropWholePack=0", "'dropAfterSec' = '1.5' does not convert"},
            {"DelayTooLarge", "dropAfterSec=4294967297; dropWholePack=0",
             "'dropAfterSec' = '4294967297' does not convert"},
            {"FlagNotABoolean", "dropAfterSec=1; dropWholePack=yes", "'dropWholePack' = 'yes' does not convert"},
            {"FlagEmpty", "dropAfterSec=1; dropWholePack=", "'dropWholePack' = '' does not convert"},
        };

        class PacketLossEmulatorMalformedTest : public EmulatorFixture,
                                                public testing::WithParamInterface<MalformedCase>
        {
        };
        SONVALE_OWN_PROCESS_SUITE(PacketLossEmulatorMalformedTest);

        // Exactly one record is allowed, so an "enabled" beside the warning fails too. The feed
        // comes before the check, which shows that later blocks add no further records.
        TEST_P(PacketLossEmulatorMalformedTest, OneWarningNamingTheKeyAndTheEmulatorStaysOff)
        {
            const MalformedCase& c = GetParam();
            Make(c.loss);
            Feed(c_afterOneSecond);
            EXPECT_THAT(DropperRecords(), ElementsAre("Warning: MbcAdapterLoss '" + c.loss +
                                                      "' ignored, packet loss emulation is off: " + c.reason));
        }

        INSTANTIATE_TEST_SUITE_P(Cases, PacketLossEmulatorMalformedTest, testing::ValuesIn(c_malformed),
                                 [](const testing::TestParamInfo<MalformedCase>& param) { return param.param.name; });
    }
}
