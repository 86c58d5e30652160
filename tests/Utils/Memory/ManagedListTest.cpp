/*
 * Checks a list of raw pointers that either owns its items or only borrows them, and either admits
 * null slots or refuses them. Most checks compare two records: the ids still in the list, and the
 * ids logged by item destructors in the order they ran. The fixture holds that log together with a
 * second set of pointers, so a test can still reach items that a borrowing list has dropped.
 * Broken preconditions are tried in child processes, which must die by SIGTERM with the failed
 * condition in their output.
 */
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Memory/ManagedList.h"

namespace
{
    using testing::ElementsAre;
    using testing::ElementsAreArray;
    using testing::AllOf;
    using testing::HasSubstr;
    using testing::IsEmpty;
    using testing::KilledBySignal;

    // Logs its id when destroyed, so tests see which items died and in what order.
    struct Tracked
    {
        // The log is held by reference and written from the destructor, so it must outlive the
        // item. The fixture's log does, since lists local to a test body die before the fixture.
        Tracked(int itemId, std::vector<int>& destroyedLog) : id(itemId), log(destroyedLog) {}
        ~Tracked() { log.push_back(id); }

        int id;
        std::vector<int>& log;
    };

    using List = Utils::ManagedList<Tracked>;

    class ManagedListTest : public testing::Test
    {
    protected:
        // Adds items with ids from..to-1; m_all remembers them too,
        // for the non-owning cases.
        void Fill(List& list, int from, int to)
        {
            // The upper bound is left out: Fill(list, 0, 3) adds ids 0, 1 and 2.
            for (int id = from; id < to; ++id)
            {
                Tracked* item = new Tracked(id, m_destroyed);
                // The pointer is remembered for owning lists too. Once such a list destroys the
                // item, the entry here dangles and must not be read or deleted.
                m_all.push_back(item);
                list.Add(item);
            }
        }

        // The ids in the list, -1 for a null slot.
        static std::vector<int> Ids(const List& list)
        {
            std::vector<int> ids;
            for (size_t i = 0; i < list.Size(); ++i)
                ids.push_back(list[i] ? list[i]->id : -1);
            return ids;
        }

        // Frees what a non-owning list left behind.
        void FreeAll()
        {
            // Call this only when no list owned the items, or they would be deleted twice. The log
            // is cleared last because each delete writes to it.
            for (Tracked* item : m_all)
                delete item;
            m_all.clear();
            m_destroyed.clear();
        }

        // Ids in the order their items were destroyed, across every list in the test.
        std::vector<int> m_destroyed;
        // Plain pointers with no ownership of their own; nothing is freed through them unless
        // FreeAll is called.
        std::vector<Tracked*> m_all;
    };

    TEST_F(ManagedListTest, AddKeepsOrderAndIndexesItems)
    {
        // The first argument makes the list own its items, the second lets it hold nulls.
        List list(true, false);
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_FALSE(list.IndexInRange(0));
        Fill(list, 0, 3);
        EXPECT_EQ(list.Size(), 3u);
        EXPECT_FALSE(list.IsEmpty());
        EXPECT_TRUE(list.IndexInRange(2));
        EXPECT_FALSE(list.IndexInRange(3));
        EXPECT_EQ(list[1], m_all[1]);
        EXPECT_THAT(Ids(list), ElementsAre(0, 1, 2));
        EXPECT_THAT(m_destroyed, IsEmpty()); // indexing leaves items in place
    }

    TEST_F(ManagedListTest, NullSlotsWhereAdmitted)
    {
        List list(true, true);
        list.Add(nullptr);
        Fill(list, 0, 1);
        // Slots so far are null and id 0. This call adds two nulls, the next adds none, and
        // Resize(6) fills up the last two, giving -1, 0, -1, -1, -1, -1.
        list.AddEmptyItems(2);
        list.AddEmptyItems(0);
        list.Resize(6);
        EXPECT_THAT(Ids(list), ElementsAre(-1, 0, -1, -1, -1, -1));
    }

    TEST_F(ManagedListTest, ResizeToCurrentSizeIsNoOpEvenWhenNullsRefused)
    {
        List empty(true, false);
        // Growing needs null slots, which this list refuses, but a resize from 0 to 0 or from 2 to
        // 2 adds none and so must pass.
        empty.Resize(0);
        EXPECT_TRUE(empty.IsEmpty());

        List list(true, false);
        Fill(list, 0, 2);
        list.Resize(2);
        EXPECT_THAT(Ids(list), ElementsAre(0, 1));
        EXPECT_THAT(m_destroyed, IsEmpty());
    }

    TEST_F(ManagedListTest, ShrinkingOwningListDestroysTailLowestIndexFirst)
    {
        List list(true, false);
        Fill(list, 0, 5);
        // Indexes 2, 3 and 4 fall off the end, and the log must show them in that order.
        list.Resize(2);
        EXPECT_THAT(Ids(list), ElementsAre(0, 1));
        EXPECT_THAT(m_destroyed, ElementsAre(2, 3, 4));
    }

    TEST_F(ManagedListTest, ShrinkingNonOwningListKeepsItemsAlive)
    {
        {
            // The inner block ends the list's life before the log is checked, so the check covers
            // its destructor as well as Resize.
            List list(false, false);
            Fill(list, 0, 5);
            list.Resize(2);
            EXPECT_THAT(Ids(list), ElementsAre(0, 1));
        }
        EXPECT_THAT(m_destroyed, IsEmpty()); // neither Resize nor destruction freed anything
        // Item 4 was cut off by Resize, yet it can still be read through the fixture's own
        // pointer.
        EXPECT_EQ(m_all[4]->id, 4);
        FreeAll();
    }

    TEST_F(ManagedListTest, DeleteRangeRemovesHalfOpenRange)
    {
        struct Case
        {
            size_t from;
            size_t to;
            std::vector<int> left;
            std::vector<int> destroyed;
        };
        // The edges matter here: from equal to to removes nothing, and to may equal the size, so
        // {4, 5} takes just the last item and {0, 5} takes them all.
        const Case cases[] = {
            {1, 3, {0, 3, 4}, {1, 2}},
            {2, 2, {0, 1, 2, 3, 4}, {}},
            {4, 5, {0, 1, 2, 3}, {4}},
            {0, 5, {}, {0, 1, 2, 3, 4}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "DeleteRange(" << c.from << ", " << c.to << ")");
            // The previous round's list destroyed its remaining items when it went out of scope.
            // After {1, 3}, for instance, ids 0, 3 and 4 were logged as well, and they must not
            // count towards this round.
            m_destroyed.clear();
            List list(true, false);
            Fill(list, 0, 5);
            list.DeleteRange(c.from, c.to);
            EXPECT_THAT(Ids(list), ElementsAreArray(c.left));
            EXPECT_THAT(m_destroyed, ElementsAreArray(c.destroyed));
        }
    }

    TEST_F(ManagedListTest, DoDeleteRemovesSlotOnlyWhenAsked)
    {
        List list(true, true);
        Fill(list, 0, 4);
        // With true the gap closes, so id 0 stays at index 0 and id 2 moves to index 1. The later
        // call with false destroys id 0 but keeps its slot, hence a size of 3.
        list.DoDelete(1, true);
        EXPECT_THAT(Ids(list), ElementsAre(0, 2, 3));
        list.DoDelete(0, false);
        EXPECT_EQ(list.Size(), 3u);
        EXPECT_THAT(m_destroyed, ElementsAre(1, 0));
    }

    TEST_F(ManagedListTest, SetReplacesAndOwningListDestroysPrevious)
    {
        List owning(true, true);
        owning.AddEmptyItems(1);
        Tracked* first = new Tracked(10, m_destroyed);
        owning.Set(0, first); // replacing an empty slot destroys nothing
        EXPECT_THAT(m_destroyed, IsEmpty());
        owning.Set(0, new Tracked(11, m_destroyed));
        EXPECT_THAT(m_destroyed, ElementsAre(10));
        EXPECT_THAT(Ids(owning), ElementsAre(11));

        List borrowing(false, false);
        Fill(borrowing, 0, 1);
        Tracked* other = new Tracked(20, m_destroyed);
        // Set pushes the earlier item out of the borrowing list without freeing it, so both must
        // be in m_all for FreeAll to release them.
        m_all.push_back(other);
        // Drops the 10 logged by the owning list, so that whatever shows up next comes from the
        // borrowing one.
        m_destroyed.clear();
        borrowing.Set(0, other);
        EXPECT_THAT(m_destroyed, IsEmpty());
        EXPECT_EQ(borrowing[0], other);
        FreeAll();
    }

    TEST_F(ManagedListTest, DestroyingOwningListDestroysRealItemsInIndexOrder)
    {
        {
            // The slots end up as 0, null, 1, 2, null. Null slots are passed over, which leaves 0,
            // 1, 2 in the log.
            List list(true, true);
            Fill(list, 0, 1);
            list.AddEmptyItems(1);
            Fill(list, 1, 3);
            list.Add(nullptr);
        }
        EXPECT_THAT(m_destroyed, ElementsAre(0, 1, 2));
    }

    // Deliberately lets an exception out of its destructor.
    struct ThrowsOnDestroy
    {
        // Destructors are noexcept by default, and a throw would then end in std::terminate before
        // the list could see the exception.
        ~ThrowsOnDestroy() noexcept(false) { throw std::runtime_error("item destructor failed"); }
    };

    TEST(ManagedListDeathTest, ExceptionFromItemWhileListDiesIsFatal)
    {
        // The list dies at the end of the block, and that is where the item throws. The expected
        // text is a pattern, with the exception's own message on the line after the location.
        EXPECT_EXIT(
            {
                Utils::ManagedList<ThrowsOnDestroy> list(true, false);
                list.Add(new ThrowsOnDestroy);
            },
            KilledBySignal(SIGTERM), "Halt on unexpected exception at location Utils::ManagedList\n.*item destructor failed");
    }

    TEST(ManagedListDeathTest, ContractViolationsAreFatalWithConditionText)
    {
        using Strings = Utils::ManagedList<std::string>;
        // Pairs the text of the failed condition with the call that breaks it. With five items,
        // index 5 is the first one out of range and 6 the first bad upper bound.
        struct Case
        {
            const char* text;
            void (*run)(Strings&);
        };
        // Each runs on a list of five owned strings that refuses nulls.
        const Case cases[] = {
            {"index < m_list.size()", [](Strings& list) { (void)list[5]; }},
            {"item != 0", [](Strings& list) { list.Add(nullptr); }},
            // The index is checked before the pointer.
            {"IndexInRange(indx)", [](Strings& list) { list.Set(5, nullptr); }},
            {"pNewItem != 0", [](Strings& list) { list.Set(0, nullptr); }},
            {"m_allowNullItems", [](Strings& list) { list.AddEmptyItems(0); }},
            {"m_allowNullItems", [](Strings& list) { list.Resize(6); }},
            {"from < m_list.size()", [](Strings& list) { list.DeleteRange(5, 5); }},
            {"to <= m_list.size()", [](Strings& list) { list.DeleteRange(0, 6); }},
            {"from <= to", [](Strings& list) { list.DeleteRange(3, 2); }},
            {"IndexInRange(index)", [](Strings& list) { list.DoDelete(5, true); }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            // The list is built inside the child process, so each case starts from five fresh
            // items. The text is matched literally because it contains parentheses, which a
            // pattern would treat as grouping.
            EXPECT_EXIT(
                {
                    Strings list(true, false);
                    for (int i = 0; i < 5; ++i)
                        list.Add(new std::string(1, static_cast<char>('a' + i)));
                    c.run(list);
                },
                KilledBySignal(SIGTERM), HasSubstr(FatalMessage(c.text)));
        }
    }

    TEST(ManagedListDeathTest, FatalSiteNamesTheOperation)
    {
        // Growing an empty list that refuses nulls is fatal, and the output must name both the
        // method and the item type.
        EXPECT_EXIT(
            {
                Utils::ManagedList<std::string> list(true, false);
                list.Resize(1);
            },
            KilledBySignal(SIGTERM),
            // Each compiler spells the function its own way around these.
            AllOf(HasSubstr("Utils::ManagedList<"), HasSubstr(">::Resize(size_t)"), HasSubstr("basic_string<char>")));
    }
}
