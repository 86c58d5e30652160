/*
 * Exercises the log root: how a record travels from a node through the installed directions, each
 * a formatter paired with a device, and what happens when a device logs, changes the list or
 * throws meanwhile. Other tests cover level options, trace-once counts, trimming of long texts and
 * writing from several threads. The test root has a direction "mem" that collects records, which
 * Take and TakeTexts read back. Changing the directions logs a record itself, so many tests call
 * Take before the part they check.
 */
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppUtils/LogTrimmOption.h"
#include "Platform/ThreadId.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"
#include "Support/LogTestRoot.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Threads/ThreadNames.h"

namespace
{
    using namespace QmLogV2;
    using ::testing::ElementsAre;
    using ::testing::HasSubstr;
    using ::testing::StartsWith;

    // Writes "<header>" once per Header() call into the device it is paired with.
    class TextFormatter : public IFormatter
    {
    public:
        explicit TextFormatter(std::wstring header = std::wstring()) : m_header(std::move(header)) {}

        std::wstring Format(const LogRecord& record) const override { return record.Text(); }
        std::wstring Header() const override { return m_header; }
        std::wstring Footer() const override { return L"footer"; }

    private:
        const std::wstring m_header;
    };

    // Keeps the texts it was given; runs an optional hook on each write.
    class RecordingDevice : public IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override
        {
            // Stored before the hook runs, so m_texts keeps the order of the writes even when the
            // hook logs again.
            m_texts.push_back(Utils::WstringToUtf8(text));
            if (m_onWrite)
                m_onWrite();
        }
        std::wstring Info() const override { return L"rec"; }

        std::vector<std::string> m_texts; // written under the root's mutex
        // Runs inside Write, so what it logs or changes happens while the root is still handing
        // out a record.
        std::function<void()> m_onWrite;
    };

    class LogRootTest : public ::testing::Test
    {
    protected:
        // Adds a direction "id" with a text formatter and a recording device.
        boost::shared_ptr<RecordingDevice> AddRecording(const std::string& id, const std::wstring& header = L"")
        {
            // The returned device already holds its header, if any, and the switch record, because
            // both are written before ChangeDirections returns.
            auto device = boost::make_shared<RecordingDevice>();
            m_root.Root().ChangeDirections([&](LogDirections& dirs) {
                dirs.Add(LogDirections::Direction(id, boost::make_shared<TextFormatter>(header), device));
            });
            return device;
        }

        LogTestRoot m_root;
    };

    TEST_F(LogRootTest, RecordLoggedFromADeviceFollowsTheOuterRecordEverywhere)
    {
        auto first = AddRecording("first");
        auto second = AddRecording("second");
        auto nested = std::make_shared<bool>(false); // the hook outlives this body
        // Logs one nested record: writing "inner" runs the hook again, and the flag stops it
        // there.
        first->m_onWrite = [this, nested]() {
            if (*nested)
                return;
            *nested = true;
            // At this point "outer" has not reached the second direction yet. The inner record has
            // to wait until it has, and is marked as recursive.
            m_root.R().Add(g_info, "inner");
        };
        m_root.Take();
        first->m_texts.clear();
        second->m_texts.clear();

        m_root.R().Add(g_info, "outer");
        EXPECT_THAT(first->m_texts, ElementsAre("outer", "inner [QmLog recursive call]"));
        EXPECT_THAT(second->m_texts, ElementsAre("outer", "inner [QmLog recursive call]"));
        EXPECT_THAT(m_root.TakeTexts("Info"), ElementsAre("outer", "inner [QmLog recursive call]"));
    }

    // A device that empties the direction list while it writes: the record in
    // progress still reaches the rest of the list it started with (which must
    // stay alive meanwhile), the next record none of them.
    TEST_F(LogRootTest, DirectionChangeFromADeviceTakesEffectWithTheNextRecord)
    {
        auto first = AddRecording("first");
        auto second = AddRecording("second");
        auto changed = std::make_shared<bool>(false); // the hook outlives this body
        first->m_onWrite = [this, changed]() {
            if (*changed)
                return;
            *changed = true;
            m_root.Root().ChangeDirections([](LogDirections& dirs) { dirs.Clear(); });
        };
        m_root.Take();
        first->m_texts.clear();
        second->m_texts.clear();

        m_root.R().Add(g_info, "outer");
        m_root.R().Add(g_info, "after");
        // The local pointers keep both devices alive for these checks after the root has dropped
        // them.
        EXPECT_THAT(first->m_texts, ElementsAre("outer"));
        EXPECT_THAT(second->m_texts, ElementsAre("outer"));
        // "mem" was cleared too: it still got "outer", which was under way, but not "after".
        EXPECT_THAT(m_root.TakeTexts("Info"), ElementsAre("outer"));
    }

    // A device that logs again for each of the first `limit` records it writes;
    // the first of them is the direction change's own record.
    void RunNestedChain(LogTestRoot& root, int limit)
    {
        auto device = boost::make_shared<RecordingDevice>();
        auto nested = std::make_shared<int>(0); // the hook outlives this function
        // The switch record starts the chain inside ChangeDirections, so by the time "outer" is
        // logged the count has reached the limit and "outer" gets no nested record.
        device->m_onWrite = [&root, nested, limit]() {
            if (*nested < limit)
            {
                ++*nested;
                root.R().Add(g_info, "nested {}", *nested);
            }
        };
        root.Root().ChangeDirections([&](LogDirections& dirs) {
            dirs.Add(LogDirections::Direction("chain", boost::make_shared<TextFormatter>(), device));
        });
        root.R().Add(g_info, "outer");
    }

    TEST_F(LogRootTest, ThirtyTwoNestedRecordsAreDrainedInOneWrite)
    {
        // The switch record sets off nested 1, that one nested 2, and so on up to 32, in one
        // drain. With "outer" that makes 33 Info records; the switch record has the tag LogInfo
        // and is not among them.
        RunNestedChain(m_root, 32);
        const auto texts = m_root.TakeTexts("Info");
        ASSERT_EQ(33u, texts.size());
        EXPECT_EQ("nested 1 [QmLog recursive call]", texts[0]);
        EXPECT_EQ("nested 32 [QmLog recursive call]", texts[31]);
        EXPECT_EQ("outer", texts[32]);
    }

    using LogRootDeathTest = LogRootTest;

    TEST_F(LogRootDeathTest, ThirtyThirdNestedRecordIsRunawayRecursion)
    {
        // One nested record more than above trips the root's counter. EXPECT_DEATH runs the chain
        // in a child process, so the root in this process stays as it was.
        EXPECT_DEATH(RunNestedChain(m_root, 33), FatalText("maxCounter > 0"));
    }

    TEST_F(LogRootTest, RecordsOfTwoThreadsArriveWholeAndInTheirOrder)
    {
        const int count = 200;
        Gate start;
        auto writer = [&](const char* name) {
            // Made before the wait, so that the loops after the gate do nothing but write and
            // overlap as much as possible.
            Log log(m_root.R(), name, false, ChildrenDetach::Forbidden);
            start.WaitOpen();
            for (int i = 0; i < count; ++i)
                log.Add(g_info, "{} record {} of a text long enough to need its own buffer", name, i);
        };
        std::thread a(writer, "A");
        std::thread b(writer, "B");
        start.Open();
        a.join();
        b.join();

        // The next number expected from A and from B. The threads may interleave in any way, but
        // within one thread no record may be missing, doubled or out of order.
        int next[2] = {0, 0};
        for (const auto& record : m_root.Take())
        {
            if (record.Tag() != "Info")
                continue;
            const int who = (record.Path() == "R.A") ? 0 : 1;
            // Comparing the whole text also finds mixed-up buffers: the first record of A must
            // start with "A record 0" and have the full tail.
            const std::string expected = std::string(who == 0 ? "A" : "B") + " record " + std::to_string(next[who]++) +
                                         " of a text long enough to need its own buffer";
            EXPECT_EQ(expected, Utils::WstringToUtf8(record.Text()));
        }
        // Records missing at the end would go unnoticed without these counts.
        EXPECT_EQ(count, next[0]);
        EXPECT_EQ(count, next[1]);
    }

    TEST_F(LogRootTest, HeadersGoOnlyToDevicesNewToTheList)
    {
        auto file = AddRecording("file", L"file-header");
        EXPECT_THAT(file->m_texts, ElementsAre("file-header", HasSubstr("Log directins switch")));
        file->m_texts.clear();

        auto udp = boost::make_shared<RecordingDevice>();
        auto quiet = boost::make_shared<RecordingDevice>();
        // One edit with three additions gives one switch record, which goes out once per
        // direction. The file device, now in two, gets it twice, but no header "again".
        m_root.Root().ChangeDirections([&](LogDirections& dirs) {
            dirs.Add(LogDirections::Direction("udp", boost::make_shared<TextFormatter>(L"udp-header"), udp));
            dirs.Add(LogDirections::Direction("quiet", boost::make_shared<TextFormatter>(), quiet));
            // The file device in a second direction is not new either.
            dirs.Add(LogDirections::Direction("file2", boost::make_shared<TextFormatter>(L"again"), file));
        });
        EXPECT_THAT(file->m_texts, ElementsAre(StartsWith("Log directins switch"), StartsWith("Log directins switch")));
        EXPECT_THAT(udp->m_texts, ElementsAre("udp-header", StartsWith("Log directins switch")));
        // The formatter has no header text, so nothing is written ahead of the switch record, not
        // even an empty text.
        EXPECT_THAT(quiet->m_texts, ElementsAre(StartsWith("Log directins switch")));
    }

    TEST_F(LogRootTest, DirectionSwitchRecordListsBothStates)
    {
        // Empties the collector. Both halves of the record then show 0 stored records, since the
        // text is made before the switch record itself is stored.
        m_root.Take();
        AddRecording("rec");
        // A formatter or device shows its type name, followed by its Info() text in quotes if it
        // has one. The 'rec' after RecordingDevice comes from Info(), not from the direction's id.
        EXPECT_THAT(m_root.TakeTexts("LogInfo"),
                    ElementsAre("Log directins switch\nbefore:\n"
                                "id 'mem'; formatter FormatterCollector 'stored 0 record(s)'; device DevNull\n"
                                "after:\n"
                                "id 'mem'; formatter FormatterCollector 'stored 0 record(s)'; device DevNull\n"
                                "id 'rec'; formatter TextFormatter; device RecordingDevice 'rec'"));
        m_root.Root().ChangeDirections([](LogDirections& dirs) { EXPECT_TRUE(dirs.Remove("rec")); });
        EXPECT_THAT(m_root.TakeTexts("LogInfo"),
                    ElementsAre(HasSubstr("device RecordingDevice 'rec'\nafter:\nid 'mem'; ")));
    }

    TEST_F(LogRootTest, FailingEditLeavesTheInstalledListAsItWas)
    {
        const std::wstring before = m_root.Root().DirectionsInfo();
        // The edit clears the list before it throws, so this would fail if edits went straight
        // into the installed list.
        EXPECT_THROW(m_root.Root().ChangeDirections([](LogDirections& dirs) {
            dirs.Clear();
            throw std::runtime_error("cannot open");
        }),
                     std::runtime_error);
        EXPECT_EQ(before, m_root.Root().DirectionsInfo());
        m_root.R().Add(g_info, "after");
        EXPECT_THAT(m_root.TakeTexts("Info"), ElementsAre("after"));
    }

    TEST_F(LogRootDeathTest, DirectionListMisuseIsFatal)
    {
        auto formatter = boost::make_shared<TextFormatter>();
        auto device = boost::make_shared<RecordingDevice>();
        // Every misuse has to end its own child process, and the message tells which check stopped
        // it. The id "mem" is already taken by the test root, an empty id or a missing formatter
        // makes a direction invalid, and the last call passes no edit function.
        EXPECT_DEATH(m_root.Root().ChangeDirections([&](LogDirections& dirs) {
            dirs.Add(LogDirections::Direction("mem", formatter, device));
        }),
                     FatalText("Dublicate direction: mem"));
        EXPECT_DEATH(m_root.Root().ChangeDirections([&](LogDirections& dirs) {
            dirs.Add(LogDirections::Direction("", formatter, device));
        }),
                     FatalText("dir.Valid()"));
        EXPECT_DEATH(m_root.Root().ChangeDirections([&](LogDirections& dirs) {
            dirs.Add(LogDirections::Direction("x", nullptr, device));
        }),
                     FatalText("dir.Valid()"));
        EXPECT_DEATH(m_root.Root().ChangeDirections(LogRoot::DirectionsEditFn()), FatalText("fn"));
    }

    TEST_F(LogRootTest, RootRecordsIgnoreEveryMask)
    {
        // Level 0 leaves R's mask without bits, yet RootPutRecord still delivers, with R's path
        // and the tag's level 8.
        m_root.R().SetLevel(0, true);
        m_root.Take();
        m_root.Root().RootPutRecord(g_logTrace, L"from the root");
        const auto records = m_root.Take();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("R", records[0].Path());
        EXPECT_EQ("LogTrace", records[0].Tag());
        EXPECT_EQ(8, records[0].Level());
        EXPECT_EQ(L"from the root", records[0].Text());
    }

    TEST_F(LogRootTest, LevelOptionsApplyOrFailWithoutChange)
    {
        // Must be declared before ui, its child, so that ui is destroyed first.
        Log app(m_root.R(), "App", false, ChildrenDetach::Forbidden);
        Log ui(app, "UI", false, ChildrenDetach::Forbidden);
        m_root.Take();

        EXPECT_TRUE(m_root.Root().SetLogLevels("R = 2; R.App.UI = 3"));
        EXPECT_EQ(0x1Fu, MaskOf(m_root.R()));
        // App has no option of its own and takes R's mask, while UI gets level 7 from legacy level
        // 3.
        EXPECT_EQ(0x1Fu, MaskOf(app));
        EXPECT_EQ(0x7Fu, MaskOf(ui));
        auto records = m_root.Take();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("R", records[0].Path());
        EXPECT_EQ("LogInfo", records[0].Tag());
        EXPECT_EQ(L"New log levels set:\nR = Warning]\nR.App.UI = Info]", records[0].Text());

        // "R = 3" alone would give R 0x7F, but one bad entry rejects the whole text, so no mask
        // moves. The exception does not leave SetLogLevels; it returns false and logs the reason.
        EXPECT_FALSE(m_root.Root().SetLogLevels("R.App = 2; R = 3; garbage"));
        EXPECT_EQ(0x1Fu, MaskOf(m_root.R()));
        EXPECT_EQ(0x7Fu, MaskOf(ui));
        records = m_root.Take();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("R", records[0].Path());
        EXPECT_EQ("LogError", records[0].Tag());
        EXPECT_THAT(Utils::WstringToUtf8(records[0].Text()),
                    StartsWith("Failed to set log level options 'R.App = 2; R = 3; garbage'; exception:\n"));
        EXPECT_THAT(Utils::WstringToUtf8(records[0].Text()), HasSubstr("Can't find '=' in garbage"));
    }

    TEST_F(LogRootTest, TraceOnceCountsEachLocation)
    {
        m_root.Take();
        const ESS::CppLocation here("dir/file.cpp", "void f()", 12);
        EXPECT_TRUE(m_root.Root().CheckTraceOnce(here, m_root.R()));
        EXPECT_FALSE(m_root.Root().CheckTraceOnce(here, m_root.R()));
        // The refused call is counted as well, hence 2.
        EXPECT_EQ(L"dir/file.cpp:12 in void f() = 2", m_root.Root().TraceOnceInfo());
        EXPECT_TRUE(m_root.Take().empty());
    }

    TEST_F(LogRootTest, LocationWithoutFileIsRefusedAndReportedOnce)
    {
        m_root.Take();
        const ESS::CppLocation nowhere;
        EXPECT_FALSE(m_root.Root().CheckTraceOnce(nowhere, m_root.R()));
        EXPECT_FALSE(m_root.Root().CheckTraceOnce(nowhere, m_root.R()));
        // Two refused calls give one report, so a repeated call without a location does not fill
        // the log.
        EXPECT_THAT(m_root.TakeTexts("LogError"), ElementsAre("Empty location for 'trace once', stack:\n"));
        EXPECT_EQ(L"", m_root.Root().TraceOnceInfo());
    }

    TEST_F(LogRootTest, FullInfoListsDirectionsTraceOnceAndNodes)
    {
        m_root.Root().CheckTraceOnce(ESS::CppLocation("a.cpp", "g", 3), m_root.R());
        Log app(m_root.R(), "App", false, ChildrenDetach::Forbidden);
        const std::wstring info = m_root.Root().FullInfo();
        // The directions part is taken from DirectionsInfo(), so this pins the order of the
        // sections and the layout. Names are padded to line up the '=' signs, and "32]" is the
        // full mask.
        EXPECT_EQ(L"* Directions *\n" + m_root.Root().DirectionsInfo() +
                      L"\n* TraceOnce *\na.cpp:3 in g = 1\n* Nodes *\n"
                      L"R                    = 32]\nR.App                = 32]\n",
                  info);
    }

    // The provider is shared by the whole process, so the destructor installs an empty one;
    // otherwise a later test could trim with this test's option.
    class TrimmTest : public LogRootTest
    {
    protected:
        ~TrimmTest() override { AppUtils::SetLogTrimmOptionProvider(AppUtils::LogTrimmOptionProvider()); }
    };

    TEST_F(TrimmTest, TrimmingWaitsForTheConfigurationAndFollowsTheMode)
    {
        const std::string longText(40, 'x');
        // No provider is set yet, so there are no parameters to trim with and the text stays
        // whole.
        m_root.Root().SetTrimmMode(AppUtils::HLLogLevel::llRestricted);
        m_root.R().Add(g_info, longText.c_str());
        EXPECT_THAT(m_root.TakeTexts("Info"), ElementsAre(longText));

        // "4/2" keeps the first 4 and the last 2 characters, so 34 of 40 are cut. "short" has 5
        // characters, fewer than the 6 that are kept, and stays whole.
        AppUtils::SetLogTrimmOptionProvider([]() { return std::string("4/2"); });
        m_root.Root().SetTrimmMode(AppUtils::HLLogLevel::llRestricted);
        m_root.R().Add(g_info, longText.c_str());
        m_root.R().Add(g_info, "short");
        EXPECT_THAT(m_root.TakeTexts("Info"), ElementsAre("xxxx\n<-Cut 34 symbols->\nxx", "short"));

        // The parameters read first stay.
        AppUtils::SetLogTrimmOptionProvider([]() { return std::string("1/1"); });
        m_root.Root().SetTrimmMode(AppUtils::HLLogLevel::llRestricted);
        m_root.R().Add(g_info, longText.c_str());
        EXPECT_THAT(m_root.TakeTexts("Info"), ElementsAre("xxxx\n<-Cut 34 symbols->\nxx"));

        m_root.Root().SetTrimmMode(AppUtils::HLLogLevel::llNoLim);
        m_root.R().Add(g_info, longText.c_str());
        EXPECT_THAT(m_root.TakeTexts("Info"), ElementsAre(longText));
    }

    // The option comes from "config.ini": a malformed text must not end the
    // process; the root trims with the default parameters and says why.
    TEST_F(TrimmTest, MalformedOptionTrimsWithTheDefaultAndWarns)
    {
        for (const char* option : {"abc", "4", "4/2/1", "4/x", "-/2", ""})
        {
            SCOPED_TRACE(option);
            // A fresh root per option, because a root keeps the parameters it read first.
            LogTestRoot root;
            AppUtils::SetLogTrimmOptionProvider([option]() { return std::string(option); });
            root.Root().SetTrimmMode(AppUtils::HLLogLevel::llRestricted);
            EXPECT_THAT(root.TakeTexts("Warning"),
                        ElementsAre("Bad LogQmLogTrimm '" + std::string(option) + "', trimming with 8800/200"));
            // Of 10000 characters 8800 and 200 are kept, which leaves 1000 to cut.
            const std::string longText(10000, 'z');
            root.R().Add(g_info, longText.c_str());
            EXPECT_THAT(root.TakeTexts("Info"),
                        ElementsAre(std::string(8800, 'z') + "\n<-Cut 1000 symbols->\n" + std::string(200, 'z')));
        }
    }

    TEST_F(TrimmTest, SwitchingTrimmingOnWhileAnotherThreadWrites)
    {
        const std::string longText(40, 'y');
        const std::string trimmed = "yyyy\n<-Cut 34 symbols->\nyy";
        Gate started;
        std::atomic<bool> stop{false};
        std::thread writer([&]() {
            Log log(m_root.R(), "Writer", false, ChildrenDetach::Forbidden);
            // Logged before the gate opens, so the first text is certain to be whole.
            log.Add(g_info, longText.c_str());
            started.Open();
            while (!stop.load())
                log.Add(g_info, longText.c_str());
            // stop is set after SetTrimmMode has returned, so a record logged after seeing it must
            // be trimmed. Without this line the last record could be one begun before the switch.
            log.Add(g_info, longText.c_str());
        });
        ASSERT_TRUE(started.WaitOpen());
        AppUtils::SetLogTrimmOptionProvider([]() { return std::string("4/2"); });
        m_root.Root().SetTrimmMode(AppUtils::HLLogLevel::llRestricted);
        stop = true;
        writer.join();

        const auto texts = m_root.TakeTexts("Info");
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(longText, texts.front());
        EXPECT_EQ(trimmed, texts.back());
        // The switch may fall between any two records, but a single text is either trimmed or
        // whole.
        for (const auto& text : texts)
            EXPECT_TRUE((text == longText) || (text == trimmed)) << text;
    }

    TEST_F(LogRootTest, RecordCarriesTheWritersThreadIdAndName)
    {
        m_root.Take();
        // Written by the worker and read after join(), which makes the value visible here.
        Platform::ThreadID id = nullptr;
        std::thread worker([&]() {
            id = Platform::GetCurrentThreadID();
            Utils::ThreadNames::InstancePtr()->Register(id, "log-writer");
            m_root.R().Add(g_info, "named");
            // Unregistered between the two records, which shows that a record takes the name that
            // is registered when it is logged.
            Utils::ThreadNames::InstancePtr()->Unregister(id);
            m_root.R().Add(g_info, "unnamed");
        });
        worker.join();
        const auto records = m_root.Take();
        ASSERT_EQ(2u, records.size());
        EXPECT_EQ(id, records[0].ThreadId());
        EXPECT_EQ("log-writer", records[0].ThreadName());
        EXPECT_EQ(id, records[1].ThreadId());
        EXPECT_EQ("", records[1].ThreadName());
    }

    // Throws from Write until told to stop.
    class ThrowingDevice : public IOutputDevice
    {
    public:
        void Write(const std::wstring&) override
        {
            // Counted before the throw, so failed writes are included.
            ++m_calls;
            if (m_throw)
                throw std::runtime_error("disk gone\nsecond line");
        }

        bool m_throw = true; // read and written under the root's mutex
        int m_calls = 0;     // guarded by the root's mutex
    };

    TEST_F(LogRootTest, ThrowingDeviceLosesItsRecordsButBlocksNoOne)
    {
        auto device = boost::make_shared<ThrowingDevice>();
        m_root.Take();
        // Has to start before the direction is added: the switch record is the first write this
        // device fails on.
        testing::internal::CaptureStderr();
        m_root.Root().ChangeDirections([&](LogDirections& dirs) {
            dirs.Add(LogDirections::Direction("bad", boost::make_shared<TextFormatter>(), device));
        });
        const std::string err = testing::internal::GetCapturedStderr();
        // stderr gets the first line of the exception's text, whereas the log record below keeps
        // both lines.
        EXPECT_EQ("QmLog: direction 'bad' failed to write a record: disk gone\n", err);
        // The failure is logged while the switch record is still being written, so it comes after
        // that record and carries the recursive mark.
        auto records = m_root.Take();
        ASSERT_EQ(2u, records.size());
        EXPECT_THAT(Utils::WstringToUtf8(records[0].Text()), StartsWith("Log directins switch"));
        EXPECT_EQ("LogError", records[1].Tag());
        EXPECT_EQ("R", records[1].Path());
        EXPECT_EQ(L"Direction 'bad' failed to write a record, it drops the records it fails on; exception:\n"
                  L"disk gone\nsecond line [QmLog recursive call]",
                  records[1].Text());

        const int count = 50;
        Gate start;
        auto writer = [&](const char* name) {
            Log log(m_root.R(), name, false, ChildrenDetach::Forbidden);
            start.WaitOpen();
            for (int i = 0; i < count; ++i)
                log.Add(g_info, "{}", i);
        };
        std::thread a(writer, "A");
        std::thread b(writer, "B");
        // A write that throws must release the root's mutex. If it stayed locked, one of the
        // threads would wait forever and join() would not return.
        start.Open();
        a.join();
        b.join();
        // 50 records from each of the two threads reach "mem", although the device next to it
        // fails on them.
        EXPECT_EQ(2u * count, m_root.TakeTexts("Info").size());
        EXPECT_TRUE(m_root.TakeTexts("LogError").empty());

        {
            const std::lock_guard<Platform::MutexRecursive> lock(m_root.Root().LogMutex());
            device->m_throw = false;
            device->m_calls = 0;
        }
        // The failures did not switch the direction off, so the device gets this record and its
        // count goes from 0 to 1.
        m_root.R().Add(g_info, "healed");
        const std::lock_guard<Platform::MutexRecursive> lock(m_root.Root().LogMutex());
        EXPECT_EQ(1, device->m_calls);
    }

    // Fails on the header alone; records are still formatted as in TextFormatter.
    class HeaderlessFormatter : public TextFormatter
    {
    public:
        std::wstring Header() const override { throw std::runtime_error("no header"); }
    };

    // A header that cannot be made, or a device that cannot write it, fails
    // like any write: the change completes, the failure is that direction's
    // first (reported once), and the switch is logged.
    TEST(LogRootHeaderTest, HeaderThatCannotBeMadeOrWrittenIsAFailedWrite)
    {
        struct Case
        {
            const char* name;
            boost::shared_ptr<IFormatter> formatter;
            boost::shared_ptr<IOutputDevice> device;
            std::string error;
        };
        // In the first case just the header fails and later writes succeed; in the second every
        // write fails, beginning with the header.
        const Case cases[] = {
            {"formatter", boost::make_shared<HeaderlessFormatter>(), boost::make_shared<RecordingDevice>(),
             "no header"},
            {"device", boost::make_shared<TextFormatter>(L"header"), boost::make_shared<ThrowingDevice>(),
             "disk gone\nsecond line"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            LogTestRoot root;
            root.Take();
            testing::internal::CaptureStderr();
            EXPECT_NO_THROW(root.Root().ChangeDirections(
                [&](LogDirections& dirs) { dirs.Add(LogDirections::Direction("bad", c.formatter, c.device)); }));
            root.R().Add(g_info, "later");
            testing::internal::GetCapturedStderr();

            // The direction stays installed although its header failed.
            EXPECT_THAT(Utils::WstringToUtf8(root.Root().DirectionsInfo()), HasSubstr("id 'bad'"));
            // One report is expected in both cases, even though the throwing device also fails on
            // the switch record and on "later". It has no recursive mark, unlike the failed record
            // write in the test above.
            EXPECT_THAT(root.TakeTexts("LogError"),
                        ElementsAre("Direction 'bad' failed to write a record, it drops the records it fails on; "
                                    "exception:\n" +
                                    c.error));
        }
        // The switch record (after the failure) and later records still reach the other directions.
        LogTestRoot root;
        auto device = boost::make_shared<RecordingDevice>();
        root.Root().ChangeDirections([&](LogDirections& dirs) {
            dirs.Add(LogDirections::Direction("bad", boost::make_shared<HeaderlessFormatter>(),
                                              boost::make_shared<RecordingDevice>()));
            dirs.Add(LogDirections::Direction("good", boost::make_shared<TextFormatter>(L"good-header"), device));
        });
        // The header of "good" comes first, then the report on "bad", then the switch record, so
        // one failed header does not keep another device from starting with its own.
        EXPECT_THAT(device->m_texts, ElementsAre("good-header", StartsWith("Direction 'bad' failed"),
                                                 StartsWith("Log directins switch")));
    }
}
