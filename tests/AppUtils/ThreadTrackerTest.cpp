/*
 * Checks the text made from a thread snapshot and the begin and end records that ThreadTracker
 * writes to "R.Threads". The snapshot test feeds a fixed id list and a name table; the tracker
 * tests send events through Callback and compare the records with LiveThreads and EventsReceived.
 * The tracker is one object per process, so its live list and event count carry over between
 * tests, and a test that sends begin events has to leave the list empty for the next one.
 */
#include "AppUtils/ThreadTracker.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/ThreadId.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "Support/Gate.h"
#include "Support/InstanceCollector.h"

namespace
{
    using AppUtils::ThreadTracker;
    using testing::ElementsAre;

    // The id is only looked up and printed, so no thread needs to stand behind the number.
    Platform::ThreadID FakeId(std::uintptr_t n)
    {
        return reinterpret_cast<Platform::ThreadID>(n);
    }

    // The id is that of the calling thread, so the worker below has to call this itself to record
    // its own.
    std::string CurrentIdText()
    {
        return Platform::ThreadUtils::ThreadIdToStr(Platform::GetCurrentThreadID());
    }

    // Stands in for the process picture with a fixed list of ids. An index outside the list throws
    // from at(), and a negative one does too, since the cast makes it huge.
    class ListedThreads : public Platform::IProcSnapshot
    {
    public:
        explicit ListedThreads(std::vector<Platform::ThreadID> ids) : m_ids(std::move(ids)) {}

        std::string ThreadPriority(Platform::ThreadID) override { return std::string(); }
        int ThreadCount() override { return static_cast<int>(m_ids.size()); }
        Platform::ThreadID ThreadAt(int index) override { return m_ids.at(static_cast<std::size_t>(index)); }

    private:
        std::vector<Platform::ThreadID> m_ids;
    };

    TEST(ThreadsSnapshotTest, TextListsSystemThreadsThenNamedOnes)
    {
        Utils::ThreadNames names;
        names.Register(FakeId(7), "Timer");
        names.Register(FakeId(1234567), "Worker pool");
        // An id with a name counts as user, one without as system, and a name whose id is not
        // listed is left out. In the first row 7 and 1234567 are named and 42 and 5 are not, which
        // gives 2 and 2. Named ids are padded to six characters, and a longer one is printed in
        // full.
        const struct
        {
            std::vector<Platform::ThreadID> ids;
            const char* full;
            const char* counts;
        } cases[] = {
            {{FakeId(7), FakeId(42), FakeId(5), FakeId(1234567)},
             "Threads: user 2, system 2\n system: 42, 5\n     7: Timer\n1234567: Worker pool",
             "Threads: user 2, system 2"},
            {{FakeId(42), FakeId(5)}, "Threads: user 0, system 2\n system: 42, 5\n", "Threads: user 0, system 2"},
            {{FakeId(7)}, "Threads: user 1, system 0\n system: \n     7: Timer", "Threads: user 1, system 0"},
            {{}, "no thread info", "no thread info"},
        };
        for (const auto& c : cases)
        {
            ListedThreads listed(c.ids);
            const AppUtils::ThreadsSnapshot snapshot(listed, names);
            EXPECT_EQ(c.full, snapshot.Info(false).toStdString());
            EXPECT_EQ(c.counts, snapshot.Info(true).toStdString());
        }
    }

    // The platform gives no picture on this system.
    TEST(ThreadsSnapshotTest, ProcessSnapshotIsEmptyHere)
    {
        EXPECT_EQ("no thread info", AppUtils::ThreadsSnapshot().Info(false).toStdString());
    }

    // The exit code is 0 only if both Instance calls give one object and the startup line is the
    // sole record. The collector is made before the tracker, so it is there when that line is
    // written. Keep this test ahead of those that create the tracker in the parent: a forked child
    // would inherit that tracker and see no startup record.
    TEST(ThreadTrackerTest, FirstRecordIsTheStartupSnapshot)
    {
        // The tracker is made once per process: in a child, so that its first record is seen.
        EXPECT_EXIT(
            {
                InstanceCollector records;
                ThreadTracker& tracker = ThreadTracker::Instance();
                const bool same = &tracker == &ThreadTracker::Instance();
                const bool ok = records.Take("R.Threads") == std::vector<std::string>{"Info: startup: no thread info"};
                std::_Exit(same && ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST(ThreadTrackerTest, EventsWhileTheLogRootIsHeldAreWrittenLaterInOrder)
    {
        ThreadTracker& tracker = ThreadTracker::Instance();
        InstanceCollector records;
        // Other tests may have sent events to the same tracker, so the count is checked as a
        // difference.
        const int eventsBefore = tracker.EventsReceived();

        Gate held;
        Gate release;
        std::thread holder([&]() {
            std::lock_guard<Platform::MutexRecursive> lock(QmLogV2::Instance().LogMutex());
            // Opened only once the lock is taken, so the worker cannot start while the root is
            // still free.
            held.Open();
            release.WaitOpen();
        });
        ASSERT_TRUE(held.WaitOpen());

        // Neither event may wait for the root: the holder lets it go only after both.
        Gate workerDone;
        std::string workerId;
        bool workerLiveBetween = false;
        std::thread worker([&]() {
            workerId = CurrentIdText();
            tracker.Callback(Utils::ThreadTrackingInfo(true));
            // Read between begin and end: the live list has to follow an event at once, even while
            // its record is still waiting.
            for (Platform::ThreadID id : tracker.LiveThreads())
                workerLiveBetween = workerLiveBetween || id == Platform::GetCurrentThreadID();
            tracker.Callback(Utils::ThreadTrackingInfo(false));
            workerDone.Open();
        });
        // A failed wait must not leave the test here: the holder still needs release, and
        // destroying a thread that was not joined ends the process.
        EXPECT_TRUE(workerDone.WaitOpen());
        release.Open();
        holder.join();
        worker.join();
        EXPECT_TRUE(workerLiveBetween);
        // Freeing the root writes nothing by itself; the two records stay queued until another
        // event arrives.
        EXPECT_THAT(records.Take("R.Threads"), testing::IsEmpty());

        // The next event that finds the root free writes them first. A thread
        // that holds the root itself finds it free.
        {
            std::lock_guard<Platform::MutexRecursive> lock(QmLogV2::Instance().LogMutex());
            tracker.Callback(Utils::ThreadTrackingInfo(true));
        }
        // The queued records carry the worker's id although this thread's event brings them out,
        // so the id belongs to the event and not to the writer.
        EXPECT_THAT(records.Take("R.Threads"),
                    ElementsAre("Info: [blocked] begin id " + workerId, "Info: [blocked] end id " + workerId,
                                "Info: begin id " + CurrentIdText()));
        EXPECT_THAT(tracker.LiveThreads(), ElementsAre(Platform::GetCurrentThreadID()));
        tracker.Callback(Utils::ThreadTrackingInfo(false));
        EXPECT_THAT(records.Take("R.Threads"), ElementsAre("Info: end id " + CurrentIdText()));
        EXPECT_THAT(tracker.LiveThreads(), testing::IsEmpty());
        // Two events from the worker and two from this thread make four; a delayed record is not
        // counted again when it is written.
        EXPECT_EQ(eventsBefore + 4, tracker.EventsReceived());
    }

    // Ids are kept per begin; the list stops at 512 and an end removes every
    // occurrence of its id, nothing else.
    TEST(ThreadTrackerTest, LiveListStopsAt512Ids)
    {
        ThreadTracker& tracker = ThreadTracker::Instance();
        ASSERT_THAT(tracker.LiveThreads(), testing::IsEmpty());
        const Platform::ThreadID self = Platform::GetCurrentThreadID();
        // Repeated begins from one thread each add an entry, so a single thread can fill the list.
        for (int i = 0; i < 512; ++i)
            tracker.Callback(Utils::ThreadTrackingInfo(true));
        const std::vector<Platform::ThreadID> full(512, self);
        EXPECT_EQ(full, tracker.LiveThreads());

        std::vector<Platform::ThreadID> whileOtherLives;
        // This is begin number 513, so its id is not stored. Its end then finds nothing to remove
        // and must leave the 512 entries as they are.
        std::thread other([&]() {
            tracker.Callback(Utils::ThreadTrackingInfo(true));
            whileOtherLives = tracker.LiveThreads();
            tracker.Callback(Utils::ThreadTrackingInfo(false));
        });
        other.join();
        EXPECT_EQ(full, whileOtherLives);
        EXPECT_EQ(full, tracker.LiveThreads());

        // One end clears all 512 entries, because they hold the same id.
        tracker.Callback(Utils::ThreadTrackingInfo(false));
        EXPECT_THAT(tracker.LiveThreads(), testing::IsEmpty());
    }
}
