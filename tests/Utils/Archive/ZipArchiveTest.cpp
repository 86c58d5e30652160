/*
 * Drives ZipArchive as a cursor over the entries of a zip file. First, Next and SetCurrent move
 * the focus, Current returns the focused item, and its Read hands out chunks until it returns true
 * with an empty buffer. An item can be read only while it has the focus, and once it has ended it
 * needs FileBeginRead or a new focus before it can be read again; GetState makes these steps
 * visible. Faulty archives give typed exceptions, while misuse by the caller ends the process.
 */
#include "Utils/Archive/ZipArchive.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Archive/ZipFixtures.h"

namespace
{
    namespace bfs = boost::filesystem;
    using Utils::ZipArchive;

    class ZipArchiveTest : public testing::Test
    {
    protected:
        std::wstring Fixture(const std::string& name)
        {
            const bfs::path scratch = m_dir.Path() / ("src-" + name);
            bfs::create_directories(scratch);
            const bfs::path archive = m_dir.Path() / (name + ".zip");
            ZipFixtures::Make(name, scratch, archive);
            return archive.wstring();
        }

        std::wstring Archive(const std::vector<ZipFixtures::Entry>& entries)
        {
            const bfs::path archive = m_dir.Path() / "made.zip";
            ZipFixtures::WriteArchive(archive, entries);
            return archive.wstring();
        }

        // The entry in focus read to its end in chunks of chunk bytes.
        static std::string ReadRest(Utils::ZipItemBase& item, int chunk)
        {
            std::string data;
            std::vector<std::uint8_t> buffer;
            // Read returns true only for the call that finds the end, and that call carries no
            // data. Each earlier call must bring at least one byte, so nothing is lost by leaving
            // the loop without appending.
            while (!item.Read(buffer, chunk))
            {
                EXPECT_FALSE(buffer.empty());
                data.append(buffer.begin(), buffer.end());
            }
            EXPECT_TRUE(buffer.empty());
            return data;
        }

        ScopedTempDir m_dir;
    };

    TEST_F(ZipArchiveTest, WalksEveryEntryInOrderAndReadsItsBytesInChunks)
    {
        ZipArchive zip(Fixture("sound"));
        std::vector<std::pair<std::string, std::string>> seen;
        std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
        for (; !zip.Eof(); zip.Next())
        {
            Utils::ZipItemBase& item = zip.Current();
            seen.emplace_back(item.Name(), ReadRest(item, 4096));
            // Each pair holds the uncompressed size first and the compressed size second.
            sizes.emplace_back(item.UncompressedSize(), item.CompressedSize());
        }

        std::vector<std::pair<std::string, std::string>> expected;
        for (const ZipFixtures::Entry& e : ZipFixtures::SoundFiles())
            expected.emplace_back(e.name, e.data);
        EXPECT_EQ(expected, seen);
        ASSERT_EQ(expected.size(), sizes.size());
        EXPECT_EQ(100000, sizes[1].first);
        EXPECT_GT(sizes[1].second, 100000); // noise grows a little when deflated
        EXPECT_LT(sizes[3].second, 1000);   // zeros shrink
        // Stepping past the end is harmless and can be repeated, but asking for the current item
        // there throws instead of returning the last one.
        EXPECT_FALSE(zip.Next()) << "a second step past the end";
        EXPECT_TRUE(zip.Eof());
        EXPECT_THROW(zip.Current(), ZipArchive::ZipExceptionGeneral);
    }

    TEST_F(ZipArchiveTest, ASecondPassReusesTheItemsAndRereadsFromTheStart)
    {
        ZipArchive zip(Fixture("folders"));
        // The addresses are kept to show later that a second pass returns the same objects. Item
        // pointers therefore stay usable when the focus moves on, as long as the archive lives.
        std::vector<Utils::ZipItemBase*> first;
        for (; !zip.Eof(); zip.Next())
            first.push_back(&zip.Current());
        ASSERT_EQ(4u, first.size());
        EXPECT_EQ("d/", first[0]->Name());

        // First also works from the end position and puts the focus back on entry 0.
        zip.First();
        std::vector<Utils::ZipItemBase*> second;
        for (; !zip.Eof(); zip.Next())
        {
            second.push_back(&zip.Current());
            if (zip.Current().Name() == "d/e/f.txt")
            {
                EXPECT_EQ("f", ReadRest(zip.Current(), 1));
            }
            if (zip.Current().Name() == "g.txt")
            {
                EXPECT_EQ("g", ReadRest(zip.Current(), 64)) << "stored, not deflated";
            }
        }
        EXPECT_EQ(first, second);
    }

    TEST_F(ZipArchiveTest, ArchivesThatCannotBeOpenedGiveTypedErrors)
    {
        // An archive without entries.
        const bfs::path empty = m_dir.Path() / "empty.zip";
        ZipFixtures::DebugLogLines();
        Utils::ZipMake(empty, {}, bfs::path(), Utils::ZipNameMap());
        EXPECT_THROW(ZipArchive zip(empty.wstring()), ZipArchive::ZipExceptionGeneral);

        // Only the end record, declaring 2^31-1 entries in its Zip64 form: the
        // count is checked against the file before any slot is made.
        std::string zip64;
        // Appends a number low byte first: put(0x06064b50, 4) adds 50 4B 06 06.
        const auto put = [&zip64](std::uint64_t value, int bytes)
        {
            for (int i = 0; i < bytes; ++i)
                zip64 += static_cast<char>((value >> (8 * i)) & 0xff);
        };
        const std::uint64_t count = 0x7fffffff;
        const std::uint64_t padding = 64; // minizip takes a record at offset 0 for none
        zip64.assign(padding, 'x');
        // The Zip64 end record. Its size field counts what follows that field: 2 + 2 + 4 + 4 + 4 *
        // 8 = 44 bytes.
        put(0x06064b50, 4), put(44, 8), put(45, 2), put(45, 2), put(0, 4), put(0, 4);
        put(count, 8), put(count, 8), put(0, 8), put(0, 8);
        // The locator, which points back to the Zip64 record at offset 64, just after the padding.
        put(0x07064b50, 4), put(0, 4), put(padding, 8), put(1, 4);
        // The ordinary end record. Its fields are filled with ones, which sends the reader to the
        // Zip64 record for the real values.
        put(0x06054b50, 4), put(0, 2), put(0, 2), put(0xffff, 2), put(0xffff, 2);
        put(0xffffffff, 4), put(0xffffffff, 4), put(0, 2);
        const bfs::path huge = m_dir.Path() / "huge-count.zip";
        ZipFixtures::WriteAll(huge, zip64);
        EXPECT_THROW(ZipArchive zip(huge.wstring()), ZipArchive::ZipExceptionGeneral);

        // Plain text, a missing file and a folder all fail at opening with ZipExceptionFileOpen,
        // unlike the archives above, which give ZipExceptionGeneral.
        const bfs::path text = m_dir.Path() / "text.zip";
        ZipFixtures::WriteAll(text, "not a zip archive at all");
        EXPECT_THROW(ZipArchive zip(text.wstring()), ZipArchive::ZipExceptionFileOpen);
        EXPECT_THROW(ZipArchive zip((m_dir.Path() / "missing.zip").wstring()), ZipArchive::ZipExceptionFileOpen);
        EXPECT_THROW(ZipArchive zip(m_dir.Path().wstring()), ZipArchive::ZipExceptionFileOpen);
    }

    TEST_F(ZipArchiveTest, AZeroLengthEntryEndsAtTheFirstRead)
    {
        ZipArchive zip(Archive({{"empty", ""}}));
        // Filled in advance, so the empty buffer afterwards shows that Read resets it and leaves
        // no old bytes behind.
        std::vector<std::uint8_t> buffer(10, 0xff);
        EXPECT_TRUE(zip.Current().Read(buffer, 10));
        EXPECT_TRUE(buffer.empty());
    }

    TEST_F(ZipArchiveTest, SetCurrentMatchesWholeNamesWithoutCaseFirstMatchFirst)
    {
        ZipArchive zip(Archive({{"dir/", ""}, {"dir/readme.txt", "lower"}, {"DIR/README.TXT", "upper"}, {"x", ""}}));
        // The second entry has exactly this spelling, yet the first one that matches without
        // regard to case wins.
        ASSERT_TRUE(zip.SetCurrent("DIR/README.TXT"));
        EXPECT_EQ("dir/readme.txt", zip.Current().Name());
        EXPECT_EQ("lower", ReadRest(zip.Current(), 100));

        EXPECT_TRUE(zip.SetCurrent("X"));
        // A name cut short, one too long, one without its folder and an empty one all miss. A miss
        // also drops the focus that "x" had and leaves the archive at its end.
        for (const char* missing : {"dir/readme.tx", "dir/readme.txt2", "readme.txt", ""})
        {
            EXPECT_FALSE(zip.SetCurrent(missing)) << missing;
            EXPECT_TRUE(zip.Eof()) << missing;
        }
    }

    TEST_F(ZipArchiveTest, BeginReadRestartsAndLeavingTheFocusClosesQuietly)
    {
        const std::string noise = ZipFixtures::Noise(50000);
        ZipArchive zip(Archive({{"a", noise}, {"b", "bee"}}));
        std::vector<std::uint8_t> buffer;
        ASSERT_FALSE(zip.Current().Read(buffer, 1000));
        zip.Current().FileBeginRead();
        // The 1000 bytes read before the restart must come again. 50000 bytes in chunks of 777
        // make 64 full chunks and a last one of 272.
        EXPECT_EQ(noise, ReadRest(zip.Current(), 777));
        // A restart is also allowed once the end has been reached, when a plain Read would be
        // fatal.
        zip.Current().FileBeginRead();
        EXPECT_EQ(noise, ReadRest(zip.Current(), 50000));

        // Half read, then the focus moves on: no CRC complaint, and the
        // entry reads whole when it has the focus again.
        zip.First();
        ASSERT_FALSE(zip.Current().Read(buffer, 1000));
        ASSERT_TRUE(zip.Next());
        EXPECT_EQ(ZipArchive::ZipItem::stUnfocused, zip.Item(0).GetState());
        EXPECT_EQ("bee", ReadRest(zip.Current(), 100));
        zip.First();
        EXPECT_EQ(ZipArchive::ZipItem::stFocused, zip.Item(0).GetState());
        EXPECT_EQ(noise, ReadRest(zip.Current(), 4096));
        EXPECT_EQ(ZipArchive::ZipItem::stFileReadDone, zip.Item(0).GetState());
    }

    TEST_F(ZipArchiveTest, AWrongCrcShowsAtTheEndOfTheEntry)
    {
        ZipArchive zip(Fixture("bad-crc"));
        std::vector<std::uint8_t> buffer;
        ASSERT_FALSE(zip.Current().Read(buffer, 4096)) << "the data itself opens and inflates";
        EXPECT_THROW(zip.Current().Read(buffer, 4096), ZipArchive::ZipExceptionBadCRC);
        // The item counts as finished although the last Read threw, so it needs a restart before
        // it is read again.
        EXPECT_EQ(ZipArchive::ZipItem::stFileReadDone, zip.Item(0).GetState());
    }

    TEST_F(ZipArchiveTest, AHeaderThatUnderstatesTheDataStopsAtItsSizeAndFailsTheCrc)
    {
        ZipArchive zip(Fixture("lying-size"));
        std::vector<std::uint8_t> buffer;
        std::size_t total = 0;
        try
        {
            // The error comes from the call that would have reported the end, so the bytes
            // delivered before it are already in total.
            while (!zip.Current().Read(buffer, 65536))
                total += buffer.size();
            ADD_FAILURE() << "no CRC error";
        }
        catch (const ZipArchive::ZipExceptionBadCRC&)
        {
        }
        // Reading stops at the 100 bytes the header declares, although the data goes on, and the
        // checksum of that part does not match.
        EXPECT_EQ(100u, total);
    }

    TEST_F(ZipArchiveTest, AHeaderThatOverstatesTheDataFailsAtTheEndWhateverItsCrc)
    {
        for (const char* fixture : {"overstated-size", "overstated-size-bad-crc"})
        {
            SCOPED_TRACE(fixture);
            ZipArchive zip(Fixture(fixture));
            EXPECT_EQ(100000, zip.Current().UncompressedSize());
            std::vector<std::uint8_t> buffer;
            std::size_t total = 0;
            try
            {
                while (!zip.Current().Read(buffer, 65536))
                    total += buffer.size();
                ADD_FAILURE() << "the entry ended without an error";
            }
            catch (const ZipArchive::ZipExceptionBadCRC&)
            {
            }
            // The header promises 100000 bytes and the data ends after 1000. Both fixtures fail
            // alike, so the shortfall is an error in itself, whatever the checksum says.
            EXPECT_EQ(1000u, total);
            EXPECT_EQ(ZipArchive::ZipItem::stFileReadDone, zip.Item(0).GetState());
        }
    }

    TEST_F(ZipArchiveTest, MisuseIsFatal)
    {
        // EXPECT_EXIT runs each lambda in a child process, so the test itself survives the
        // SIGTERM. Each lambda opens an archive of its own, and the expected text is the condition
        // that failed.
        const std::wstring path = Archive({{"a", "abc"}, {"b", "b"}});
        const auto readPastEnd = [&path]
        {
            ZipArchive zip(path);
            std::vector<std::uint8_t> buffer;
            // Entry "a" holds "abc": the calls give "ab", then "c", then the end. The extra Read
            // after the loop is the misuse.
            while (!zip.Current().Read(buffer, 2))
            {
            }
            zip.Current().Read(buffer, 2);
        };
        EXPECT_EXIT(readPastEnd(), testing::KilledBySignal(SIGTERM), FatalText("m_state != stFileReadDone"));

        const auto zeroMax = [&path]
        {
            ZipArchive zip(path);
            std::vector<std::uint8_t> buffer;
            zip.Current().Read(buffer, 0);
        };
        EXPECT_EXIT(zeroMax(), testing::KilledBySignal(SIGTERM), FatalText("maxBytes > 0"));

        const auto readUnfocused = [&path]
        {
            ZipArchive zip(path);
            // Moves the focus to "b", so item 0 exists but may no longer be read.
            zip.Next();
            std::vector<std::uint8_t> buffer;
            zip.Item(0).Read(buffer, 2);
        };
        EXPECT_EXIT(readUnfocused(), testing::KilledBySignal(SIGTERM), FatalText("m_state != stUnfocused"));

        const auto emptySlot = [&path]
        {
            ZipArchive zip(path);
            // Slots are filled as entries get the focus; entry 1 has not had it yet, so its slot
            // is still empty.
            zip.Item(1);
        };
        EXPECT_EXIT(emptySlot(), testing::KilledBySignal(SIGTERM), FatalText("m_items[indx] != 0"));
    }
} // namespace
