/*
 * Exercises ByteArray, a handle to a byte block that copies share until one of them writes.
 * Sharing is observed through block addresses: Block and Content read through const references,
 * which do not unshare, while the non-const Data gives a shared array its own copy first. Size and
 * capacity are checked separately, because writes must fit the capacity unless Append may grow. A
 * null array has no block and is kept distinct from an empty one. Later tests share blocks between
 * threads, and the last suite lets each contract breach end a child process by SIGTERM.
 */
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/Memory/ByteArray.h"

namespace
{
    using testing::HasSubstr;
    using testing::KilledBySignal;
    using Utils::ByteArray;

    using Bytes = std::vector<std::uint8_t>;

    // Reads through the const interface, so nothing detaches.
    Bytes Content(const ByteArray& ba)
    {
        // Data is fatal on a null array, in its const form too, so null is turned into no bytes
        // here. A test that must tell null from empty has to call IsNull as well.
        if (ba.IsNull())
            return Bytes();
        return Bytes(ba.Data(), ba.Data() + ba.Size());
    }

    // The const parameter matters: the non-const Data would first copy a shared block and return
    // the copy's address, and the sharing tests would then compare the wrong blocks.
    const std::uint8_t* Block(const ByteArray& ba)
    {
        return ba.Data();
    }

    // "abcdef" in a block of capacity 16.
    ByteArray Sample()
    {
        // The 10 spare bytes let small writes fit, so a changed address points to copy-on-write
        // and not to growth.
        return ByteArray("abcdef", 6, 16);
    }

    const Bytes c_sample = {'a', 'b', 'c', 'd', 'e', 'f'};

    // Names parameterised cases after their name field.
    struct NameOfCase
    {
        // GoogleTest needs names that are unique within a suite and free of spaces and
        // punctuation, so the name fields must keep to that.
        template <class Case>
        std::string operator()(const testing::TestParamInfo<Case>& param) const
        {
            return param.param.name;
        }
    };

    TEST(ByteArrayTest, NullDiffersFromEmpty)
    {
        const ByteArray null;
        EXPECT_TRUE(null.IsNull());
        EXPECT_TRUE(null.IsEmpty());
        EXPECT_EQ(0u, null.Size());
        EXPECT_EQ(0u, null.Capacity());

        const char byte = 'x';
        const ByteArray empty(&byte, 0);
        EXPECT_FALSE(empty.IsNull());
        EXPECT_TRUE(empty.IsEmpty());
        EXPECT_EQ(0u, empty.Capacity());

        // Appending nothing to a null array still gives it a block, of capacity 0, and so ends the
        // null state. The pointer must be real even for zero bytes.
        ByteArray appended;
        appended.Append(&byte, 0, false);
        EXPECT_FALSE(appended.IsNull());
        EXPECT_TRUE(appended.IsEmpty());
        EXPECT_EQ(0u, appended.Capacity());

        ByteArray assigned = Sample();
        assigned = null;
        EXPECT_TRUE(assigned.IsNull());
    }

    struct ConstructCase
    {
        const char* name;
        std::function<ByteArray()> make;
        std::size_t capacity;
        Bytes content;
    };

    class ByteArrayConstructTest : public testing::TestWithParam<ConstructCase>
    {
    };

    TEST_P(ByteArrayConstructTest, BlockHasRequestedCapacityAndContent)
    {
        const ByteArray ba = GetParam().make();
        EXPECT_FALSE(ba.IsNull());
        EXPECT_EQ(GetParam().capacity, ba.Capacity());
        EXPECT_EQ(GetParam().content, Content(ba));
    }

    // Sizes are written as std::size_t because a literal 0 would also convert to a pointer and
    // match the constructor that copies outside bytes. The string case passes its length, since a
    // plain literal would end at the zero byte.
    INSTANTIATE_TEST_SUITE_P(
        Cases, ByteArrayConstructTest,
        testing::Values(ConstructCase{"PointerExact", [] { return ByteArray("abc", 3); }, 3, {'a', 'b', 'c'}},
                        ConstructCase{"PointerReserve", [] { return ByteArray("abc", 3, 10); }, 10, {'a', 'b', 'c'}},
                        ConstructCase{"PointerReserveEqual", [] { return ByteArray("abc", 3, 3); }, 3, {'a', 'b', 'c'}},
                        ConstructCase{"FillExact", [] { return ByteArray(std::size_t(4), 0xee); }, 4,
                                      {0xee, 0xee, 0xee, 0xee}},
                        ConstructCase{"FillReserve", [] { return ByteArray(std::size_t(2), 7, 5); }, 5, {7, 7}},
                        ConstructCase{"FillNothingReserve", [] { return ByteArray(std::size_t(0), 0, 4096); }, 4096, {}},
                        ConstructCase{"StringWithZero", [] { return ByteArray(std::string("a\0b", 3)); }, 3,
                                      {'a', 0, 'b'}}),
        NameOfCase());

    struct AppendCase
    {
        const char* name;
        std::function<ByteArray()> start;
        std::string appended;
        // When false, Append may only use free capacity. A null array is the exception: it gets a
        // block of exactly the appended size either way.
        bool grow;
        std::size_t capacity;
        std::string content;
    };

    class ByteArrayAppendTest : public testing::TestWithParam<AppendCase>
    {
    };

    TEST_P(ByteArrayAppendTest, GrowsOnlyWhenAllowedAndExactly)
    {
        const AppendCase& c = GetParam();
        ByteArray ba = c.start();
        ba.Append(c.appended.data(), c.appended.size(), c.grow);
        EXPECT_EQ(c.capacity, ba.Capacity());
        EXPECT_EQ(Bytes(c.content.begin(), c.content.end()), Content(ba));
    }

    // When the bytes do not fit, the new capacity is the old size plus the appended size: 2 used
    // and 4 added give 6. When they fit, the capacity stays as it is, even with grow set.
    INSTANTIATE_TEST_SUITE_P(
        Cases, ByteArrayAppendTest,
        testing::Values(AppendCase{"NullGetsExactBlock", [] { return ByteArray(); }, "xyz", false, 3, "xyz"},
                        AppendCase{"NullGrowGetsExactBlock", [] { return ByteArray(); }, "xyz", true, 3, "xyz"},
                        AppendCase{"FitsWithoutGrowth", [] { return ByteArray("ab", 2, 10); }, "cd", false, 10, "abcd"},
                        AppendCase{"FitsExactlyWithoutGrowth", [] { return ByteArray("ab", 2, 4); }, "cd", false, 4,
                                   "abcd"},
                        AppendCase{"FitsWithGrowthKeepsCapacity", [] { return ByteArray("ab", 2, 10); }, "cd", true, 10,
                                   "abcd"},
                        AppendCase{"GrowthIsExactNotDoubled", [] { return ByteArray("ab", 2, 3); }, "cdef", true, 6,
                                   "abcdef"},
                        AppendCase{"GrowthFromEmpty", [] { return ByteArray(std::size_t(0), 0); }, "q", true, 1, "q"}),
        NameOfCase());

    TEST(ByteArrayTest, AppendArrayAndSelfAppend)
    {
        ByteArray ba("ab", 2);
        ba.Append(ByteArray("cd", 2), true);
        EXPECT_EQ(Bytes({'a', 'b', 'c', 'd'}), Content(ba));

        // The source lies in the block that growth replaces.
        ba.Append(ba, true);
        // The block was full at 4 bytes, so 4 + 4 needs a new one, and the old bytes must stay
        // readable until both halves are copied.
        EXPECT_EQ(Bytes({'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}), Content(ba));
        EXPECT_EQ(8u, ba.Capacity());

        // The source lies in the block that copy-on-write replaces.
        ByteArray shared("xy", 2, 8);
        const ByteArray other = shared;
        // 2 + 2 bytes fit in 8, so only the sharing with other forces a new block here.
        shared.Append(shared, false);
        EXPECT_EQ(Bytes({'x', 'y', 'x', 'y'}), Content(shared));
        EXPECT_EQ(Bytes({'x', 'y'}), Content(other));
    }

    TEST(ByteArrayTest, CopiesShareTheBlock)
    {
        const ByteArray original = Sample();
        const ByteArray copy = original;
        ByteArray assigned;
        assigned = original;
        EXPECT_EQ(Block(original), Block(copy));
        EXPECT_EQ(Block(original), Block(assigned));

        // Filling and then enlarging the vector copies or moves many handles, and they must still
        // point at the one block.
        std::vector<ByteArray> many(100, original);
        many.resize(1000, original);
        for (const ByteArray& ba : many)
            EXPECT_EQ(Block(original), Block(ba));
    }

    TEST(ByteArrayTest, WriteToUnsharedBlockDoesNotCopy)
    {
        ByteArray ba = Sample();
        const std::uint8_t* before = Block(ba);
        // Each step stays within the 16 bytes of capacity. Fill also sets the size, from 3 to 4,
        // so the append lands at index 4.
        ba.Resize(3);
        ba.Fill(4, 'z');
        ba.Append("!", 1, false);
        ba.Data()[0] = 'Z';
        EXPECT_EQ(before, Block(ba));
        EXPECT_EQ(Bytes({'Z', 'z', 'z', 'z', '!'}), Content(ba));

        // A copy that went away leaves the block unshared again.
        {
            const ByteArray copy = ba;
        }
        ba.Resize(1);
        EXPECT_EQ(before, Block(ba));
    }

    struct MutatorCase
    {
        const char* name;
        std::function<void(ByteArray&)> write;
        Bytes result;
    };

    class ByteArrayCopyOnWriteTest : public testing::TestWithParam<MutatorCase>
    {
    };

    TEST_P(ByteArrayCopyOnWriteTest, CopyOnWriteKeepsCapacityAndOtherCopies)
    {
        const ByteArray original = Sample();
        const std::uint8_t* block = Block(original);
        ByteArray writer = original;

        GetParam().write(writer);

        // The original keeps its block and the writer moves to a copy. That copy has the full
        // capacity of 16, not just the 6 used bytes; otherwise an append without growth could fail
        // merely because the array was shared.
        EXPECT_EQ(c_sample, Content(original));
        EXPECT_EQ(16u, original.Capacity());
        EXPECT_EQ(block, Block(original));
        EXPECT_NE(block, Block(writer));
        EXPECT_EQ(16u, writer.Capacity());
        EXPECT_EQ(GetParam().result, Content(writer));
    }

    // AppendNothing changes no byte and still unshares, so the call itself triggers the copy, not
    // its effect. AppendArray may grow but has no need to, as 6 + 1 fits in 16.
    INSTANTIATE_TEST_SUITE_P(
        Mutators, ByteArrayCopyOnWriteTest,
        testing::Values(
            MutatorCase{"Append", [](ByteArray& ba) { ba.Append("gh", 2, false); },
                        {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
            MutatorCase{"AppendArray", [](ByteArray& ba) { ba.Append(ByteArray("g", 1), true); },
                        {'a', 'b', 'c', 'd', 'e', 'f', 'g'}},
            MutatorCase{"AppendNothing", [](ByteArray& ba) { ba.Append("", 0, false); }, c_sample},
            MutatorCase{"Resize", [](ByteArray& ba) { ba.Resize(2); }, {'a', 'b'}},
            MutatorCase{"Fill", [](ByteArray& ba) { ba.Fill(3, 'x'); }, {'x', 'x', 'x'}},
            MutatorCase{"CutFromBegin", [](ByteArray& ba) { ba.CutFromBegin(4); }, {'e', 'f'}},
            MutatorCase{"WritableData", [](ByteArray& ba) { ba.Data()[1] = 'B'; }, {'a', 'B', 'c', 'd', 'e', 'f'}}),
        NameOfCase());

    TEST(ByteArrayTest, GrowthOfSharedBlockLeavesOtherCopies)
    {
        const ByteArray original("abc", 3);
        ByteArray writer = original;
        // Sharing and growth meet here: the writer gets a new block of 3 + 2 = 5 bytes, the exact
        // need and not double the old capacity.
        writer.Append("de", 2, true);
        EXPECT_EQ(Bytes({'a', 'b', 'c'}), Content(original));
        EXPECT_EQ(3u, original.Capacity());
        EXPECT_EQ(Bytes({'a', 'b', 'c', 'd', 'e'}), Content(writer));
        EXPECT_EQ(5u, writer.Capacity());
    }

    TEST(ByteArrayTest, ResizeExposesBytesAlreadyInTheBlock)
    {
        ByteArray ba(std::size_t(4), 0x5a, 8);
        // Resize moves the size and leaves the bytes alone, so the four 0x5a are back after
        // Resize(0) and Resize(4). After Resize(8) only the size is checked, because the upper
        // four bytes were never written.
        ba.Resize(0);
        EXPECT_TRUE(ba.IsEmpty());
        EXPECT_FALSE(ba.IsNull());
        ba.Resize(4);
        EXPECT_EQ(Bytes({0x5a, 0x5a, 0x5a, 0x5a}), Content(ba));
        ba.Resize(8);
        EXPECT_EQ(8u, ba.Size());
        EXPECT_EQ(8u, ba.Capacity());
    }

    TEST(ByteArrayTest, ReceiverWritesUpToCapacityThenResizes)
    {
        ByteArray buffer(std::size_t(0), 0, 4);
        // The pointer may be used over the whole capacity although the size is 0. The written
        // bytes become content only through Resize, which keeps the block because nothing else
        // shares it.
        std::uint8_t* p = buffer.Data();
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<std::uint8_t>(i + 1);
        buffer.Resize(3);
        EXPECT_EQ(Bytes({1, 2, 3}), Content(buffer));
    }

    TEST(ByteArrayTest, IndexReadsBytesInRange)
    {
        const ByteArray ba("xyz", 3);
        // Validity follows the size: 2 is the last index of three bytes, 3 is one past it, and a
        // null array has none.
        EXPECT_TRUE(ba.IsValidIndex(2));
        EXPECT_FALSE(ba.IsValidIndex(3));
        EXPECT_FALSE(ByteArray().IsValidIndex(0));
        EXPECT_EQ('x', ba[0]);
        EXPECT_EQ('z', ba[2]);
    }

    struct CutCase
    {
        std::size_t count;
        Bytes head;
        Bytes rest;
    };

    class ByteArrayCutTest : public testing::TestWithParam<CutCase>
    {
    };

    TEST_P(ByteArrayCutTest, CutKeepsCapacityOfTheRest)
    {
        ByteArray ba = Sample();
        // The cut bytes come back in an array whose capacity equals count, while the rest keeps
        // 16. Neither side becomes null: cutting 0 gives an empty head, and cutting all 6 an empty
        // rest.
        const ByteArray head = ba.CutFromBegin(GetParam().count);
        EXPECT_FALSE(head.IsNull());
        EXPECT_EQ(GetParam().head, Content(head));
        EXPECT_EQ(GetParam().count, head.Capacity());
        EXPECT_FALSE(ba.IsNull());
        EXPECT_EQ(GetParam().rest, Content(ba));
        EXPECT_EQ(16u, ba.Capacity());
    }

    INSTANTIATE_TEST_SUITE_P(Counts, ByteArrayCutTest,
                             testing::Values(CutCase{0, {}, c_sample}, CutCase{2, {'a', 'b'}, {'c', 'd', 'e', 'f'}},
                                             CutCase{6, c_sample, {}}));

    TEST(ByteArrayTest, StreamBufferAppendsAfterCutWithoutGrowing)
    {
        ByteArray stream("abcd", 4, 8);
        // One byte remains in a block of 8, so the 7 appended bytes fill it exactly. If the cut
        // left the front in use, 4 + 7 = 11 would not fit, and the append without growth would be
        // fatal.
        stream.CutFromBegin(3);
        stream.Append("efghijk", 7, false);
        EXPECT_EQ(Bytes({'d', 'e', 'f', 'g', 'h', 'i', 'j', 'k'}), Content(stream));
    }

    TEST(ByteArrayTest, SplitNotLongerThanPieceSharesTheBlock)
    {
        const ByteArray ba("abc", 3, 10);
        // 3 equals the size and is the boundary. From there on the result is one more handle to
        // the same block, spare capacity included, and not a copy.
        for (std::size_t n : {3u, 4u, 100u})
        {
            const std::vector<ByteArray> pieces = ba.SplitBySize(n);
            ASSERT_EQ(1u, pieces.size());
            EXPECT_EQ(Block(ba), Block(pieces[0]));
            EXPECT_EQ(10u, pieces[0].Capacity());
        }

        // A null array gives one null piece, not an empty list.
        const std::vector<ByteArray> ofNull = ByteArray().SplitBySize(5);
        ASSERT_EQ(1u, ofNull.size());
        EXPECT_TRUE(ofNull[0].IsNull());
    }

    struct SplitCase
    {
        std::string input;
        std::size_t pieceSize;
        std::vector<std::string> pieces;
    };

    class ByteArraySplitTest : public testing::TestWithParam<SplitCase>
    {
    };

    TEST_P(ByteArraySplitTest, PiecesInOrderWithOwnExactBlocks)
    {
        // The source capacity of 64 is more than the inputs need, so a piece that took over the
        // source's capacity would fail the comparison below.
        const ByteArray ba(GetParam().input.data(), GetParam().input.size(), 64);
        const std::vector<ByteArray> pieces = ba.SplitBySize(GetParam().pieceSize);
        ASSERT_EQ(GetParam().pieces.size(), pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i)
        {
            EXPECT_EQ(GetParam().pieces[i], Utils::ByteArrayToString(pieces[i]));
            EXPECT_EQ(pieces[i].Size(), pieces[i].Capacity());
        }
    }

    // The last piece takes the remainder: 7 bytes in pieces of 3 give 3, 3 and 1, while 6 in
    // pieces of 2 leave no empty piece at the end.
    INSTANTIATE_TEST_SUITE_P(Cases, ByteArraySplitTest,
                             testing::Values(SplitCase{"abcd", 3, {"abc", "d"}},
                                             SplitCase{"abcdefg", 3, {"abc", "def", "g"}},
                                             SplitCase{"abcdef", 2, {"ab", "cd", "ef"}},
                                             SplitCase{"abc", 1, {"a", "b", "c"}}));

    struct DumpCase
    {
        const char* name;
        ByteArray ba;
        // 0 means no limit. Otherwise the limit counts bytes from offset on, not from the start of
        // the array.
        std::size_t maxBytes;
        std::size_t offset;
        std::string text;
    };

    class ByteArrayDumpTest : public testing::TestWithParam<DumpCase>
    {
    };

    TEST_P(ByteArrayDumpTest, HexDump)
    {
        EXPECT_EQ(GetParam().text, GetParam().ba.ToString(GetParam().maxBytes, GetParam().offset));
    }

    const std::uint8_t c_dumpBytes[] = {0x0a, 0xff, 0x10};

    // The mark (...) appears only when bytes are left out: at offset 1 two bytes remain, so limit
    // 2 prints both without it and limit 1 prints ff and the mark. An offset equal to the size
    // prints nothing. Offset 5 is accepted on a null array, while an offset above the size of a
    // non-null one is fatal.
    INSTANTIATE_TEST_SUITE_P(
        Cases, ByteArrayDumpTest,
        testing::Values(DumpCase{"Null", ByteArray(), 0, 0, ""}, DumpCase{"NullWithOffset", ByteArray(), 0, 5, ""},
                        DumpCase{"Empty", ByteArray(std::size_t(0), 0, 4), 0, 0, ""},
                        DumpCase{"All", ByteArray(c_dumpBytes, 3), 0, 0, "0a ff 10"},
                        DumpCase{"LimitEqualsLength", ByteArray(c_dumpBytes, 3), 3, 0, "0a ff 10"},
                        DumpCase{"LimitAboveLength", ByteArray(c_dumpBytes, 3), 9, 0, "0a ff 10"},
                        DumpCase{"LimitCuts", ByteArray(c_dumpBytes, 3), 2, 0, "0a ff (...)"},
                        DumpCase{"Offset", ByteArray(c_dumpBytes, 3), 0, 1, "ff 10"},
                        DumpCase{"OffsetLimitEqualsRest", ByteArray(c_dumpBytes, 3), 2, 1, "ff 10"},
                        DumpCase{"OffsetLimitCuts", ByteArray(c_dumpBytes, 3), 1, 1, "ff (...)"},
                        DumpCase{"OffsetAtEnd", ByteArray(c_dumpBytes, 3), 0, 3, ""}),
        NameOfCase());

    TEST(ByteArrayTest, TextFormsKeepEveryByte)
    {
        const std::string withZeros("a\0\0b", 4);
        EXPECT_EQ(withZeros, Utils::ByteArrayToString(ByteArray(withZeros)));
        EXPECT_EQ(std::string(), Utils::ByteArrayToString(ByteArray(std::size_t(0), 0)));

        // The expected values take wchar_t as 4 bytes, low byte first, so 00 f6 01 00 is U+1F600.
        // Bytes that do not complete a character are dropped: the last 3 of 7 here, and 3 alone
        // give an empty text.
        const std::uint8_t sevenBytes[] = {0x41, 0, 0, 0, 0x42, 0, 0};
        EXPECT_EQ(std::wstring(L"A"), Utils::ByteArrayToWString(ByteArray(sevenBytes, 7)));
        const std::uint8_t eightBytes[] = {0x41, 0, 0, 0, 0x00, 0xf6, 0x01, 0};
        EXPECT_EQ(std::wstring(L"A\U0001F600"), Utils::ByteArrayToWString(ByteArray(eightBytes, 8)));
        EXPECT_EQ(std::wstring(), Utils::ByteArrayToWString(ByteArray(sevenBytes, 3)));
    }

    // Copies, writes and destroys arrays that share blocks on several threads;
    // every thread also drops its last reference to blocks others still hold.
    TEST(ByteArrayThreadsTest, SharedBlocksSurviveConcurrentCopiesAndWrites)
    {
        const int c_threads = 8;
        const int c_rounds = 2000;
        const ByteArray original = Sample();
        std::vector<ByteArray> handedOut(c_threads, original);

        std::vector<std::thread> threads;
        // Each thread counts in its own element, so no lock is needed, and the counts are read
        // only after the joins.
        std::vector<int> failures(c_threads, 0);
        for (int t = 0; t < c_threads; ++t)
        {
            threads.emplace_back([t, &handedOut, &failures]() {
                // A thread touches only its own slot of handedOut. Clearing it leaves mine as the
                // thread's reference, while original keeps the block for the final check.
                ByteArray mine = handedOut[t];
                handedOut[t] = ByteArray();
                for (int i = 0; i < c_rounds; ++i)
                {
                    std::vector<ByteArray> copies(4, mine);
                    ByteArray writer = copies[i % 4];
                    // mine and copies still hold the block, so this append must move writer to a
                    // new one. The write through Data then changes only that block, and copies[0]
                    // must still read abcdef.
                    writer.Append("g", 1, false);
                    writer.Data()[0] = static_cast<std::uint8_t>('0' + t);
                    if (Content(copies[0]) != c_sample || writer.Size() != 7 || writer[0] != '0' + t)
                        ++failures[t];
                    mine = (i % 2 == 0) ? copies[1] : ByteArray(copies[2]);
                }
            });
        }
        for (std::thread& th : threads)
            th.join();

        for (int t = 0; t < c_threads; ++t)
            EXPECT_EQ(0, failures[t]) << "thread " << t;
        EXPECT_EQ(c_sample, Content(original));
    }

    TEST(ByteArrayThreadsTest, LastHolderOnAnotherThreadFreesTheBlock)
    {
        for (int round = 0; round < 200; ++round)
        {
            ByteArray a = Sample();
            ByteArray b = a;
            // The capture copies b before the thread starts, so a, b and moved share the block.
            // The lambda is mutable because the thread writes to its own handle.
            std::thread other([moved = b]() mutable {
                moved.Fill(6, 'x');
                moved = ByteArray();
            });
            b = ByteArray();
            // Whether this copies the block or writes in place depends on how far the other thread
            // has come. Either way a must end with its own bytes, and 200 rounds give different
            // orders a chance.
            a.Fill(6, 'y');
            other.join();
            EXPECT_EQ(Bytes(6, 'y'), Content(a));
        }
    }

    struct FatalCase
    {
        const char* name;
        std::function<void()> run;
        // The text of the failed condition, matched letter by letter with its spaces, so a
        // reworded check in ByteArray needs the same change here.
        const char* text;
    };

    class ByteArrayFatalTest : public testing::TestWithParam<FatalCase>
    {
    };

    TEST_P(ByteArrayFatalTest, ContractBreachIsFatalWithItsText)
    {
        // The frame of >>> and <<< is part of the match, so a longer message that merely contains
        // the condition does not pass.
        EXPECT_EXIT(GetParam().run(), KilledBySignal(SIGTERM),
                    HasSubstr(">>>\n" + std::string(GetParam().text) + "\n<<<\n"));
    }

    const char c_three[] = "abc";

    // Null arrays refuse even calls that would change nothing, such as Resize(0) or
    // CutFromBegin(0). Limits differ by operation: with size 2 and capacity 3, Resize and Fill may
    // go up to 3, a cut may take at most 2, and an index must stay below 2. The casts to a const
    // reference select the const overloads.
    INSTANTIATE_TEST_SUITE_P(
        Cases, ByteArrayFatalTest,
        testing::Values(
            FatalCase{"BlockSizeAboveCapacity", [] { ByteArray::ByteArrayData::Create(2, 3); }, "size <= capacity"},
            FatalCase{"GetWithoutBlock", [] { ByteArray::DataWrap().Get(); }, "m_data.get() != NULL"},
            FatalCase{"ConstDataOfNull", [] { static_cast<const ByteArray&>(ByteArray()).Data(); }, "!IsNull()"},
            FatalCase{"DataOfNull", [] { ByteArray().Data(); }, "!IsNull()"},
            FatalCase{"IndexOfNull", [] { static_cast<const ByteArray&>(ByteArray())[0]; }, "!IsNull()"},
            FatalCase{"ResizeNull", [] { ByteArray().Resize(0); }, "!IsNull()"},
            FatalCase{"FillNull", [] { ByteArray().Fill(0, 0); }, "!IsNull()"},
            FatalCase{"CutNull", [] { ByteArray().CutFromBegin(0); }, "!IsNull()"},
            FatalCase{"AssertIsNotNull", [] { ByteArray().AssertIsNotNull(); }, "!IsNull()"},
            FatalCase{"TextOfNull", [] { Utils::ByteArrayToString(ByteArray()); }, "!IsNull()"},
            FatalCase{"WideTextOfNull", [] { Utils::ByteArrayToWString(ByteArray()); }, "!IsNull()"},
            FatalCase{"PointerReserveBelowSize", [] { ByteArray(c_three, 3, 2); }, "capacity >= size"},
            FatalCase{"FillReserveBelowSize", [] { ByteArray(std::size_t(3), 0, 2); }, "capacity >= size"},
            FatalCase{"EmptyString", [] { static_cast<void>(ByteArray(std::string())); }, "!s.empty()"},
            FatalCase{"NullPointerNothing", [] { ByteArray(static_cast<const void*>(nullptr), 0); }, "p != NULL"},
            FatalCase{"AppendNullPointerNothing", [] { ByteArray().Append(nullptr, 0, true); }, "p != NULL"},
            FatalCase{"AppendBeyondCapacity", [] { ByteArray("ab", 2, 3).Append("cd", 2, false); },
                      "( ba.m_size + size ) <= ba.m_capacity"},
            FatalCase{"AppendNullArray", [] { ByteArray("ab", 2).Append(ByteArray(), true); }, "!ba.IsNull()"},
            FatalCase{"ResizeAboveCapacity", [] { ByteArray("ab", 2, 3).Resize(4); }, "size <= ba.m_capacity"},
            FatalCase{"FillAboveCapacity", [] { ByteArray("ab", 2, 3).Fill(4, 0); }, "size <= ba.m_capacity"},
            FatalCase{"IndexAtSize", [] { static_cast<const ByteArray&>(ByteArray("ab", 2, 3))[2]; },
                      "IsValidIndex( index )"},
            FatalCase{"CutAboveSize", [] { ByteArray("ab", 2, 3).CutFromBegin(3); }, "size <= m_data.Get().m_size"},
            FatalCase{"DumpOffsetAboveSize", [] { ByteArray("ab", 2).ToString(0, 3); }, "offset <= Size()"},
            FatalCase{"SplitIntoEmptyPieces", [] { ByteArray("ab", 2).SplitBySize(0); }, "size != 0"}),
        NameOfCase());
}
