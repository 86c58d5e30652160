/*
 * Checks a name and value store against its file format, its handling of bad files and failed
 * writes, and its fatal checks, working in a scratch folder. A record on disk is Name=, the name,
 * ###Val= and the value XORed with a repeating key, one record to a line. RevealKey recovers that
 * key by saving a known value, and Xor then lets a test choose the exact bytes that end up on
 * disk. Other tests write files by hand, load them through the constructor or Load, and compare
 * what is left in memory and in the folder.
 */
#include "Utils/Formats/MapCryptoStorage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Support/ChildScratchDir.h"
#include "Support/FatalText.h"
#include "Utils/Formats/Storagable.h"

namespace
{
    using Utils::MapCryptoStorage;

    std::string FileBytes(const std::filesystem::path& path)
    {
        // Binary mode keeps line ends and scrambled bytes as they are on disk. A file that can't
        // be opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    void PutFileBytes(const std::filesystem::path& path, const std::string& bytes)
    {
        // Replaces whatever the file held. The stream is a temporary, so it is flushed and closed
        // by the end of this statement and the storage can open the file at once.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<std::string> FolderNames(const std::filesystem::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // A directory iterator gives entries in no set order, so they are sorted to compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Repeats b along a, so b must not be empty unless a is. Applying it twice with the same b
    // gives a back, which is why it serves both to find the key and to prepare values.
    std::string Xor(const std::string& a, const std::string& b)
    {
        std::string out(a);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char>(a[i] ^ b[i % b.size()]);
        return out;
    }

    // Exits with 3 when Save throws, 4 when it returns.
    void SaveUnderFileSizeLimit(const boost::filesystem::path& file)
    {
        MapCryptoStorage storage(file, false);
        // The storage is opened and filled before the limit is set, so Save is the only step that
        // can run into it.
        storage.SetField("new", std::string(4000, 'A'));
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // process. 512 bytes is far below the value of 4000 that Save has to write. The limit
        // can't be taken back by an ordinary process, so this function belongs in a child.
        const rlimit limit = {512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try
        {
            storage.Save();
        }
        catch (const std::exception&)
        {
            ::_exit(3);
        }
        ::_exit(4);
    }

    class MapCryptoStorageTest : public testing::Test
    {
    protected:
        // Goes through a string because the scratch folder has a std::filesystem path and the
        // storage takes a boost one.
        boost::filesystem::path File() const { return (m_dir.Path() / "store.txt").string(); }

        // The program's key, read off one known value as anyone could.
        std::string RevealKey() const
        {
            const boost::filesystem::path probe = (m_dir.Path() / "probe.txt").string();
            MapCryptoStorage storage(probe, false);
            // Eleven bytes, as long as the key, so that each key byte is used once and in order.
            const std::string known(11, 'A');
            storage.SetField("k", known);
            EXPECT_FALSE(storage.IsEmpty());
            storage.Save();
            const std::string bytes = FileBytes(probe.string());
            const std::string head = "Name=k###Val=";
            EXPECT_EQ(bytes.substr(0, head.size()), head);
            // The 12 are the 11 scrambled bytes and the line end.
            EXPECT_EQ(bytes.size(), head.size() + 12);
            // Since scrambled = known ^ key, XOR with the known value leaves the key. The probe
            // file stays in the folder, and tests that list the folder must expect it.
            return Xor(bytes.substr(head.size(), 11), known);
        }

        ChildScratchDir m_dir{"MAP_CRYPTO_STORAGE_TEST_DIR", "MapCryptoStorageTest"};
    };

    TEST_F(MapCryptoStorageTest, SavedFieldsReadBackInANewStorage)
    {
        {
            MapCryptoStorage storage(File(), false);
            EXPECT_TRUE(storage.IsEmpty());
            storage.SetField("user", "alice");
            // The value holds the separator itself, which must not confuse the reader: the first
            // separator on the line is the one that counts.
            storage.SetField("password", "s3cr=t ###Val=");
            storage.SetField("empty", "");
            storage.Save();
        }
        MapCryptoStorage storage(File(), true);
        EXPECT_EQ(storage.GetField("user"), "alice");
        EXPECT_EQ(storage.GetField("password"), "s3cr=t ###Val=");
        EXPECT_TRUE(storage.FieldExist("empty"));
        EXPECT_EQ(storage.GetField("empty"), "");
        // A missing field and an empty one both read as an empty string; FieldExist is what tells
        // them apart.
        EXPECT_FALSE(storage.FieldExist("other"));
        EXPECT_EQ(storage.GetField("other"), "");
    }

    TEST_F(MapCryptoStorageTest, LinesAreSortedScrambledRecordsByteForByte)
    {
        const std::string key = RevealKey();
        ASSERT_EQ(key.size(), 11u);
        MapCryptoStorage storage(File(), false);
        storage.SetField("b", "two");
        storage.SetField("a", "one");
        storage.SetField("C", "");
        storage.Save();
        // Fields set as b, a, C come out as C, a, b: the order is by byte value, where capitals
        // come before small letters. The key starts again at its first byte for each value.
        EXPECT_EQ(FileBytes(File().string()), "Name=C###Val=\n"
                                              "Name=a###Val=" +
                                                  Xor("one", key) +
                                                  "\n"
                                                  "Name=b###Val=" +
                                                  Xor("two", key) + "\n");
        // Only the probe and the store are left, so a finished Save leaves no working file behind.
        EXPECT_EQ(FolderNames(m_dir.Path()), (std::vector<std::string>{"probe.txt", "store.txt"}));
    }

    TEST_F(MapCryptoStorageTest, SeparatorLookalikesInNamesAndScrambledValuesReadBack)
    {
        // The storage will scramble each value once more, so setting Xor(mark, key) puts the bare
        // mark in the file.
        const std::string key = RevealKey();
        // Values whose scrambled forms are exactly the format's own marks.
        const std::vector<std::string> scrambled = {
            "=", "###", "Val=", "###Val=", "Name=x###Val=y", std::string(1, '\0')};
        MapCryptoStorage storage(File(), false);
        // The name ends in '#', so the line reads Name=n0####Val= and so on. The first full
        // ###Val= starts at the second '#', which leaves the name as n0#.
        for (std::size_t i = 0; i < scrambled.size(); ++i)
            storage.SetField("n" + std::to_string(i) + "#", Xor(scrambled[i], key));
        storage.Save();

        MapCryptoStorage loaded(File(), false);
        for (std::size_t i = 0; i < scrambled.size(); ++i)
            EXPECT_EQ(loaded.GetField("n" + std::to_string(i) + "#"), Xor(scrambled[i], key)) << i;
    }

    // Ordinary values, and printable values at random, are all carried.
    TEST_F(MapCryptoStorageTest, PrintableValuesReadBack)
    {
        std::vector<std::string> values = {
            "password",
            "192.168.0.1",
            "abc.def",
            "user@example.com",
            "C:\\Tmp\\x",
            "  padded  ",
            " ",
            "~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./",
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
        };
        // A fixed seed makes each run with the same library use the same values, so a failure can
        // be repeated.
        std::mt19937 random(20261215);
        std::uniform_int_distribution<int> printable(0x20, 0x7e);
        for (int i = 0; i < 200; ++i)
        {
            std::string value(16, ' ');
            for (char& c : value)
                c = static_cast<char>(printable(random));
            values.push_back(value);
        }

        MapCryptoStorage storage(File(), false);
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_NO_THROW(storage.SetField("v" + std::to_string(i), values[i])) << values[i];
        storage.Save();
        MapCryptoStorage loaded(File(), false);
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(loaded.GetField("v" + std::to_string(i)), values[i]);
    }

    // Every printable byte at every position of the key, each the last byte
    // of its line, reads back; and no key byte turns a printable byte, or
    // one of UTF-8's (0x80 and above), into a line end.
    TEST_F(MapCryptoStorageTest, NoPrintableOrUtf8ByteScramblesToALineEnd)
    {
        const std::string key = RevealKey();
        ASSERT_EQ(key.size(), 11u);
        std::vector<int> bytes;
        for (int b = 0x20; b <= 0x7e; ++b)
            bytes.push_back(b);
        for (int b = 0x80; b <= 0xff; ++b)
            bytes.push_back(b);
        // Tests the key itself over all 11 bytes, while the storage below shows that the same
        // printable characters survive a real save and load.
        for (const char k : key)
        {
            EXPECT_NE(k, '\0') << "a zero key byte scrambles nothing";
            for (const int b : bytes)
            {
                const char scrambled = static_cast<char>(b ^ static_cast<unsigned char>(k));
                EXPECT_TRUE(scrambled != '\n' && scrambled != '\r') << std::hex << b << " ^ " << int(k);
            }
        }

        MapCryptoStorage storage(File(), false);
        for (std::size_t position = 0; position < key.size(); ++position)
        {
            // The run of position filler characters puts c at index position, where it meets that
            // byte of the key. Position 3 and 'A' give the field 3.65 with the value xxxA. The
            // bound of 0x7e lets c stop at 0x7f without overflowing a signed char.
            for (char c = 0x20; c <= 0x7e; ++c)
                storage.SetField(std::to_string(position) + "." + std::to_string(c), std::string(position, 'x') + c);
        }
        storage.Save();
        MapCryptoStorage loaded(File(), false);
        for (std::size_t position = 0; position < key.size(); ++position)
        {
            for (char c = 0x20; c <= 0x7e; ++c)
            {
                EXPECT_EQ(loaded.GetField(std::to_string(position) + "." + std::to_string(c)),
                          std::string(position, 'x') + c);
            }
        }
    }

    TEST_F(MapCryptoStorageTest, ValuesTheFormatCannotCarryAreRefused)
    {
        const std::string key = RevealKey();
        MapCryptoStorage storage(File(), false);
        // FieldExist is fatal on an empty storage, so one good field must be there before the
        // checks below.
        storage.SetField("kept", "v");
        // The first three hold a line feed or a carriage return once scrambled, in the middle or
        // at the end. The last is refused for its plain bytes of 0x80 and above, though the key
        // makes no line end of such bytes.
        for (const std::string& value : {Xor("a\nb", key), Xor("ab\r", key), Xor("a\rb", key), std::string("\xc3\xa9")})
        {
            EXPECT_THROW(storage.SetField("bad", value), MapCryptoStorage::BadValue);
            EXPECT_FALSE(storage.FieldExist("bad"));
        }
    }

    // Loading stops at the first bad line: fields before it stay, and good lines after it are not
    // read, which is why c is missing from the failing rows. With the erase flag, the same failure
    // removes the file and drops the fields already read.
    TEST_F(MapCryptoStorageTest, BadFilesFailToLoad)
    {
        const struct
        {
            const char* name;
            std::string text;
            bool loads;
            std::vector<std::string> present; // after loading without the erase flag
        } cases[] = {
            {"Good", "Name=a###Val=1\nName=b###Val=2\n", true, {"a", "b"}},
            {"NoSeparator", "Name=a###Val=1\nName=b=2\nName=c###Val=3\n", false, {"a"}},
            {"NoNamePrefix", "Name=a###Val=1\nNam=b###Val=2\n", false, {"a"}},
            {"EmptyName", "Name=###Val=1\n", false, {}},
            {"RepeatedName", "Name=a###Val=1\nName=a###Val=2\nName=c###Val=3\n", false, {"a"}},
            {"RepeatAfterEmptyValueSets", "Name=a###Val=\nName=a###Val=2\n", true, {"a"}},
            {"NoLines", "", false, {}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            PutFileBytes(File().string(), c.text);
            {
                MapCryptoStorage storage(File(), false);
                EXPECT_TRUE(std::filesystem::exists(File().string()));
                for (const char* name : {"a", "b", "c"})
                {
                    const bool expected = std::find(c.present.begin(), c.present.end(), name) != c.present.end();
                    // IsEmpty is asked first because FieldExist may not be called on an empty
                    // storage.
                    EXPECT_EQ(!storage.IsEmpty() && storage.FieldExist(name), expected) << name;
                }
                // A storage on a path that does not exist starts empty, so Load's own result is
                // seen without fields from the constructor.
                EXPECT_EQ(MapCryptoStorage((m_dir.Path() / "none").string(), false).Load(File()), c.loads);
            }
            MapCryptoStorage erasing(File(), true);
            EXPECT_EQ(std::filesystem::exists(File().string()), c.loads);
            EXPECT_EQ(erasing.IsEmpty(), !c.loads);
        }
    }

    TEST_F(MapCryptoStorageTest, RepeatAfterEmptyValueTakesTheValue)
    {
        PutFileBytes(File().string(), "Name=a###Val=\nName=a###Val=Q\n");
        // Q is the scrambled byte in the file, so the field reads as Q XORed with the first key
        // byte. RevealKey works on another file and doesn't disturb this one.
        EXPECT_EQ(MapCryptoStorage(File(), false).GetField("a"), Xor("Q", RevealKey()));
    }

    TEST_F(MapCryptoStorageTest, MissingFilesAndFoldersLeaveItEmpty)
    {
        MapCryptoStorage missing(File(), true);
        EXPECT_TRUE(missing.IsEmpty());
        EXPECT_EQ(missing.GetField("a"), "");
        // Erasing when there is no file must not throw.
        missing.Erase();
        EXPECT_FALSE(MapCryptoStorage::FileExist(File()));

        MapCryptoStorage folder(m_dir.Path().string(), true);
        EXPECT_TRUE(folder.IsEmpty());
        EXPECT_TRUE(std::filesystem::is_directory(m_dir.Path()));
        // The constructor takes a folder quietly and stays empty, even with the erase flag, while
        // a direct Load of it throws.
        EXPECT_THROW(folder.Load(m_dir.Path().string()), Utils::IStoragable::IoError);
    }

    TEST_F(MapCryptoStorageTest, SaveIntoAMissingFolderThrowsIoError)
    {
        MapCryptoStorage storage((m_dir.Path() / "no" / "store.txt").string(), false);
        storage.SetField("a", "1");
        EXPECT_THROW(storage.Save(), Utils::IStoragable::IoError);
        // Save does not create the missing parent folder.
        EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "no"));
    }

    TEST_F(MapCryptoStorageTest, EraseRemovesTheFileAndEmptiesTheMap)
    {
        MapCryptoStorage storage(File(), false);
        storage.SetField("a", "1");
        storage.Save();
        ASSERT_TRUE(MapCryptoStorage::FileExist(File()));
        storage.Erase();
        EXPECT_TRUE(storage.IsEmpty());
        EXPECT_FALSE(MapCryptoStorage::FileExist(File()));
    }

    // A save that cannot finish (here the file-size limit makes writes fail,
    // as a full disk would) throws and leaves the old file whole.
    TEST_F(MapCryptoStorageTest, FailedSaveKeepsTheOldFileWhole)
    {
        // Only the process that owns the folder writes the first version. Where Owner() is false,
        // the body works on the file as it finds it.
        if (m_dir.Owner())
        {
            MapCryptoStorage storage(File(), false);
            storage.SetField("old", "value");
            storage.Save();
        }
        const std::string before = FileBytes(File().string());
        // The save runs in a child process, so the limit and the ignored signal don't reach this
        // one. Exit code 3 means that Save threw.
        EXPECT_EXIT(SaveUnderFileSizeLimit(File()), testing::ExitedWithCode(3), "");
        EXPECT_EQ(FileBytes(File().string()), before);
        // A failed Save must also clear away anything it had begun to write.
        EXPECT_EQ(FolderNames(m_dir.Path()), std::vector<std::string>{"store.txt"});
    }

    TEST_F(MapCryptoStorageTest, MisuseIsFatal)
    {
        // There is no file yet, so the storage is empty, as the last two checks need. Each death
        // statement runs in its own child and changes nothing here. Three '#' in a name are
        // refused, though a single one is allowed.
        MapCryptoStorage storage(File(), false);
        EXPECT_DEATH(storage.SetField("a###b", "v"), FatalText("name.find(g_valSeparator) == std::string::npos"));
        EXPECT_DEATH(storage.FieldExist("a"), FatalText("!IsEmpty()"));
        EXPECT_DEATH(storage.Save(), FatalText("!m_ids.empty()"));
    }
} // namespace
