/*
 * Extracts archives into a temporary folder and compares what is on disk afterwards with what
 * should be there. Fixture and Archive produce the zip file, Extract runs Unzip::DoUnzip on it,
 * and Tree lists the result, so that stray temporary files and escaped files show up as well as
 * missing ones. The cases cover destination forms, name decoding, filtering, overwriting, names
 * and links that lead outside, size caps and checksum errors. The last test calls
 * Unzip::ExtractFile directly, with an item that changes the disk while it is being read.
 */
#include "Utils/Archive/Unzip.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Support/ScopedTempDir.h"
#include "Utils/Archive/ZipArchive.h"
#include "Utils/Archive/ZipFixtures.h"
#include "Utils/Text/StringConv.h"

namespace
{
    namespace bfs = boost::filesystem;
    using Utils::Unzip;
    using Utils::ZipArchive;

    QString Q(const bfs::path& p)
    {
        return QString::fromStdString(p.string());
    }

    // Every path under root, relative, folders with a trailing "/".
    std::set<std::string> Tree(const bfs::path& root)
    {
        std::set<std::string> paths;
        // The iterator throws when root does not exist, so comparing the result with an empty set
        // also shows that the folder itself is there.
        for (bfs::recursive_directory_iterator it(root), end; it != end; ++it)
        {
            const std::string rel = it->path().lexically_relative(root).string();
            // symlink_status looks at the link and not its target, so a link to a folder is listed
            // without the slash, and the iterator does not descend into it by default.
            paths.insert(bfs::is_directory(bfs::symlink_status(it->path())) ? rel + "/" : rel);
        }
        return paths;
    }

    // Lets a test give the filter as a lambda. Returning true extracts the entry, returning false
    // skips it.
    class UnzipFilterFn : public Utils::IUnzipFileFilter
    {
    public:
        explicit UnzipFilterFn(std::function<bool(Utils::ZipItemBase&, const QString&)> fn) : m_fn(std::move(fn)) {}
        bool ExtractItem(Utils::ZipItemBase& item, QString name) override { return m_fn(item, name); }

    private:
        std::function<bool(Utils::ZipItemBase&, const QString&)> m_fn;
    };

    class UnzipTest : public testing::Test
    {
    protected:
        // The scratch folder and the archive lie beside m_dest and not in it, so they do not
        // appear in Tree(m_dest). Both paths derive from the name alone, so repeating a name
        // within one test reuses them.
        bfs::path Fixture(const std::string& name)
        {
            const bfs::path scratch = m_dir.Path() / ("src-" + name);
            bfs::create_directories(scratch);
            const bfs::path archive = m_dir.Path() / (name + ".zip");
            ZipFixtures::Make(name, scratch, archive);
            return archive;
        }

        // Each call writes to the same made.zip, so a path kept from an earlier call refers to the
        // newest archive. Finish with one archive before making the next.
        bfs::path Archive(const std::vector<ZipFixtures::Entry>& entries)
        {
            const bfs::path archive = m_dir.Path() / "made.zip";
            ZipFixtures::WriteArchive(archive, entries);
            return archive;
        }

        // Runs with the default caps and no filter unless told otherwise. m_dest need not exist
        // beforehand, as the extraction creates it.
        void Extract(const bfs::path& archive, bool overwrite = false, Utils::IUnzipFileFilter* filter = nullptr,
                     const Utils::UnzipLimits& limits = Utils::UnzipLimits())
        {
            Unzip::DoUnzip(Q(archive), Q(m_dest), overwrite, "IBM 866", filter, limits);
        }

        ScopedTempDir m_dir;
        // Computed from m_dir, which therefore has to be declared first. Neither this folder nor
        // m_outside is created here; a test that needs one in advance makes it.
        const bfs::path m_dest = m_dir.Path() / "ext";
        const bfs::path m_outside = m_dir.Path() / "outside";
    };

    // Runs the body with the process's current directory set to dir.
    void InDirectory(const bfs::path& dir, const std::function<void()>& body)
    {
        // The current directory belongs to the whole process, so it is put back on both the normal
        // and the throwing path. Otherwise later tests would run inside a temporary folder that is
        // gone by then.
        const bfs::path before = bfs::current_path();
        bfs::current_path(dir);
        try
        {
            body();
        }
        catch (...)
        {
            bfs::current_path(before);
            throw;
        }
        bfs::current_path(before);
    }

    TEST_F(UnzipTest, ExtractsAZipMakeArchiveWhateverTheDestinationsForm)
    {
        const bfs::path archive = Fixture("sound");
        const std::set<std::string> expected = {"readme.txt",           "sub/",         "sub/data.bin", "sub/deeper/",
                                                "sub/deeper/empty.txt", "sub/zeros.bin"};
        // Compares names and contents: the tree alone would accept a file that has the right name
        // and the wrong bytes.
        const auto check = [&expected](const bfs::path& root)
        {
            EXPECT_EQ(expected, Tree(root));
            for (const ZipFixtures::Entry& e : ZipFixtures::SoundFiles())
                EXPECT_EQ(e.data, ZipFixtures::ReadAll(root / e.name)) << e.name;
        };

        const struct
        {
            const char* dest;
            bool viaCurrentDir;
        } cases[] = {{"plain", false}, {"slash/", false}, {"backslash\\", false}, {"", true}};
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.dest);
            const bfs::path root = m_dir.Path() / (c.viaCurrentDir ? "cwd" : std::string(c.dest));
            if (c.viaCurrentDir)
            {
                // An empty destination stands for the current directory, so this folder has to
                // exist before it can be entered.
                bfs::create_directories(root);
                InDirectory(root, [&] { Unzip::DoUnzip(Q(archive), "", false, "IBM 866", nullptr); });
            }
            else
            {
                // Joined as text and not as a path, so that the trailing slash or backslash
                // reaches DoUnzip exactly as written in the table.
                Unzip::DoUnzip(Q(archive), Q(m_dir.Path()) + "/" + c.dest, false, "IBM 866", nullptr);
            }
            check(root);
        }
        // "backslash\" is a folder name of its own on this system, used as given.
        EXPECT_TRUE(bfs::is_directory(m_dir.Path() / "backslash\\"));
        // Such a file would appear if the backslash were taken for a separator already in place
        // and the entry name were simply appended to it.
        EXPECT_FALSE(bfs::exists(m_dir.Path() / "backslash\\readme.txt"));
    }

    TEST_F(UnzipTest, NamesAreDecodedWithTheGivenCodecWhichIsCheckedFirst)
    {
        Extract(Fixture("cp866-name"));
        EXPECT_EQ(std::set<std::string>{u8"\u0410\u043e.txt"}, Tree(m_dest));

        // The archive is missing in both calls, so the type of exception shows the order: the
        // codec name is resolved before the archive is opened.
        EXPECT_THROW(Unzip::DoUnzip(Q(m_dir.Path() / "missing.zip"), Q(m_dest), false, "no such codec", nullptr),
                     Unzip::BadCodecName);
        EXPECT_THROW(Unzip::DoUnzip(Q(m_dir.Path() / "missing.zip"), Q(m_dest), false, "IBM 866", nullptr),
                     ZipArchive::ZipExceptionFileOpen);
    }

    TEST_F(UnzipTest, TheFilterSeesDecodedNamesAndSkipsEntriesWithoutAFolder)
    {
        std::vector<QString> asked;
        UnzipFilterFn filter(
            [&asked](Utils::ZipItemBase& item, const QString& name)
            {
                asked.push_back(name);
                if (name == "readme.txt")
                {
                    // A partial read does not cut the file short.
                    std::vector<std::uint8_t> buffer;
                    item.Read(buffer, 3);
                }
                return !name.startsWith("sub/");
            });
        Extract(Fixture("sound"), false, &filter);
        // No sub/ appears, so folders are made only for entries that pass the filter, not for
        // those it turns down.
        EXPECT_EQ(std::set<std::string>{"readme.txt"}, Tree(m_dest));
        EXPECT_EQ("hello, zip\n", ZipFixtures::ReadAll(m_dest / "readme.txt"));
        // One question per file entry: readme.txt and the three below sub/, which are asked about
        // even though they are refused.
        EXPECT_EQ(4u, asked.size());
    }

    TEST_F(UnzipTest, WithoutOverwriteAnExistingTargetStopsTheExtractionUntouched)
    {
        // The order of entries matters: first.txt is written before taken.txt stops the run, and
        // last.txt is not reached. What was already extracted stays, as there is no rollback.
        const bfs::path archive = Archive({{"first.txt", "1"}, {"taken.txt", "new"}, {"last.txt", "3"}});
        ZipFixtures::WriteAll(m_dest / "taken.txt", "old");
        EXPECT_THROW(Extract(archive), Unzip::FileExists);
        EXPECT_EQ((std::set<std::string>{"first.txt", "taken.txt"}), Tree(m_dest));
        EXPECT_EQ("old", ZipFixtures::ReadAll(m_dest / "taken.txt"));

        bfs::remove(m_dest / "taken.txt");
        bfs::create_directories(m_dest / "taken.txt");
        EXPECT_THROW(Extract(archive, false), Unzip::FileExists) << "first.txt exists now";

        // With overwrite, files are replaced; a folder in the way is not.
        ZipFixtures::WriteAll(m_dest / "first.txt", "old");
        // first.txt is replaced before the folder named taken.txt stops the run, which is why its
        // content is "1" on the next line.
        EXPECT_THROW(Extract(archive, true), Unzip::CantSaveFile);
        EXPECT_EQ("1", ZipFixtures::ReadAll(m_dest / "first.txt"));
        EXPECT_EQ((std::set<std::string>{"first.txt", "taken.txt/"}), Tree(m_dest)) << "no temporary file stays";
        bfs::remove(m_dest / "taken.txt");
        // With the folder gone the same call goes through, replacing the first.txt left by the
        // previous run.
        Extract(archive, true);
        EXPECT_EQ("new", ZipFixtures::ReadAll(m_dest / "taken.txt"));
    }

    TEST_F(UnzipTest, NamesThatLeaveTheDestinationAreRefused)
    {
        // The flag selects the expected exception: an entry that is a folder fails with
        // CantCreatePath, one that is a file with CantSaveFile.
        const struct
        {
            const char* fixture;
            bool folder;
        } cases[] = {{"climb", false}, {"climb-inner", false}, {"climb-folder", true}, {"absolute", false}};
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.fixture);
            // Each case gets a folder of its own, with archive and destination side by side. A
            // name that climbs one level out of ext would land in dir and show up in the listing
            // below.
            ScopedTempDir dir;
            const bfs::path archive = dir.Path() / "a.zip";
            ZipFixtures::Make(c.fixture, dir.Path(), archive);
            const bfs::path dest = dir.Path() / "ext";
            if (c.folder)
                EXPECT_THROW(Unzip::DoUnzip(Q(archive), Q(dest), false, "IBM 866", nullptr), Unzip::CantCreatePath);
            else
                EXPECT_THROW(Unzip::DoUnzip(Q(archive), Q(dest), false, "IBM 866", nullptr), Unzip::CantSaveFile);
            std::set<std::string> left = Tree(dir.Path());
            left.erase("a.zip");
            left.erase("ext/ok.txt"); // the climb fixture's sound entry goes first
            left.erase("ext/");
            // The message is evaluated only when the check fails, that is, when the set has a
            // first element to dereference.
            EXPECT_TRUE(left.empty()) << *left.begin();
        }

        // An absolute name with no destination would be a path of its own.
        const bfs::path target = m_outside / "abs";
        // The outer folder exists in advance, so a missing parent cannot be the reason that the
        // write fails.
        bfs::create_directories(m_outside);
        bfs::create_directories(m_dest);
        const bfs::path archive = Archive({{target.string(), "escaped"}});
        InDirectory(m_dest,
                    [&]
                    {
                        try
                        {
                            Unzip::DoUnzip(Q(archive), "", false, "IBM 866", nullptr);
                            ADD_FAILURE() << "extracted";
                        }
                        catch (const Unzip::CantSaveFile& e)
                        {
                            // Caught by hand and not with EXPECT_THROW because the message counts
                            // too: it has to be the refused path itself.
                            EXPECT_EQ(Utils::LocaleStringToUnicode(target.string()), e.Message());
                        }
                    });
        EXPECT_FALSE(bfs::exists(target));
    }

    TEST_F(UnzipTest, DotsThatStayInsideAreFollowed)
    {
        Extract(Archive({{"a/../b.txt", "b"}, {"./c/./d.txt", "d"}, {"e/", ""}, {"e/../f/", ""}}));
        // "a/../b.txt" puts b.txt at the top but also leaves a/ behind, because the folders in a
        // name are created on the way. In the same manner "e/../f/" ends up as f/ next to e/.
        EXPECT_EQ((std::set<std::string>{"a/", "b.txt", "c/", "c/d.txt", "e/", "f/"}), Tree(m_dest));
    }

    TEST_F(UnzipTest, NothingIsWrittenThroughALinkThatLeavesTheDestination)
    {
        bfs::create_directories(m_outside);
        bfs::create_directories(m_dest);
        // The entry names used below contain no dots and look local; only resolving the links on
        // disk reveals that they lead to m_outside.
        bfs::create_directory_symlink(m_outside, m_dest / "sub");
        ZipFixtures::WriteAll(m_outside / "target.txt", "outside");
        bfs::create_symlink(m_outside / "target.txt", m_dest / "file.txt");

        EXPECT_THROW(Extract(Archive({{"sub/f.txt", "x"}})), Unzip::CantSaveFile);
        EXPECT_THROW(Extract(Archive({{"sub/deeper/", ""}})), Unzip::CantCreatePath);
        EXPECT_THROW(Extract(Archive({{"file.txt", "x"}}), true), Unzip::CantSaveFile);
        // Without overwrite the existing link already counts as a taken name, so the error is
        // FileExists and not CantSaveFile.
        EXPECT_THROW(Extract(Archive({{"file.txt", "x"}}), false), Unzip::FileExists);
        EXPECT_EQ(std::set<std::string>{"target.txt"}, Tree(m_outside));
        EXPECT_EQ("outside", ZipFixtures::ReadAll(m_outside / "target.txt"));
        // The link has to survive as a link, neither written through nor swapped for a regular
        // file.
        EXPECT_TRUE(bfs::is_symlink(m_dest / "file.txt"));

        // A link that stays inside is followed.
        bfs::create_directories(m_dest / "real");
        bfs::create_directory_symlink(m_dest / "real", m_dest / "alias");
        Extract(Archive({{"alias/f.txt", "in"}}));
        EXPECT_EQ("in", ZipFixtures::ReadAll(m_dest / "real" / "f.txt"));
    }

    TEST_F(UnzipTest, InflatedBytesAreCappedPerEntryAndInTotal)
    {
        Utils::UnzipLimits entryCap;
        // Only this cap is lowered; the total keeps its default, so the exception comes from the
        // single entry.
        entryCap.m_entryBytes = 64 * 1024;
        EXPECT_THROW(Extract(Fixture("big-entry"), false, nullptr, entryCap), Unzip::SizeLimitExceeded);
        EXPECT_EQ(std::set<std::string>{}, Tree(m_dest));

        Utils::UnzipLimits totalCap;
        // "one" brings the total to 40000 and fits. "two" would bring it to 80000, beyond 60000,
        // so it is refused, the message names both the cap and the entry, and only "one" stays on
        // disk.
        totalCap.m_totalBytes = 60000;
        const std::string part(40000, 'p');
        try
        {
            Extract(Archive({{"one", part}, {"two", part}}), false, nullptr, totalCap);
            ADD_FAILURE() << "no cap";
        }
        catch (const Unzip::SizeLimitExceeded& e)
        {
            EXPECT_THAT(e.Message(), testing::HasSubstr(L"60000"));
            EXPECT_THAT(e.Message(), testing::HasSubstr(L"two"));
        }
        EXPECT_EQ(std::set<std::string>{"one"}, Tree(m_dest));

        // Exactly at the caps is allowed.
        bfs::remove_all(m_dest);
        Utils::UnzipLimits exact;
        // Both caps are inclusive: 40000 bytes equal the entry cap, and 40000 + 40000 equal the
        // total of 80000.
        exact.m_entryBytes = 40000;
        exact.m_totalBytes = 80000;
        Extract(Archive({{"one", part}, {"two", part}}), false, nullptr, exact);
        EXPECT_EQ((std::set<std::string>{"one", "two"}), Tree(m_dest));
    }

    TEST_F(UnzipTest, AnEntryThatFailsItsCrcLeavesNoFile)
    {
        for (const char* fixture : {"bad-crc", "lying-size", "overstated-size", "overstated-size-bad-crc"})
        {
            SCOPED_TRACE(fixture);
            // Each round starts without a destination, so a file left by one fixture cannot be
            // mistaken for the work of the next.
            bfs::remove_all(m_dest);
            EXPECT_THROW(Extract(Fixture(fixture)), ZipArchive::ZipExceptionBadCRC);
            // The checksum is known only after the last byte has been read, so data handled up to
            // then must not remain under the final name or a temporary one.
            EXPECT_EQ(std::set<std::string>{}, Tree(m_dest));
        }
    }

    TEST_F(UnzipTest, TheDefaultCapsRefuseWhatAHeaderDeclaresBeforeAnythingIsWritten)
    {
        // Both entries hold one byte: at the cap the entry is read and fails
        // its size, beyond it nothing is read at all.
        EXPECT_THROW(Extract(Fixture("declares-1-GiB")), ZipArchive::ZipExceptionBadCRC);
        EXPECT_EQ(std::set<std::string>{}, Tree(m_dest));
        try
        {
            // No limits are passed, so the defaults of UnzipLimits decide; the number in the
            // message is 1024 * 1024 * 1024.
            Extract(Fixture("declares-beyond-1-GiB"));
            ADD_FAILURE() << "no cap";
        }
        catch (const Unzip::SizeLimitExceeded& e)
        {
            EXPECT_THAT(e.Message(), testing::HasSubstr(L"the entry inflates beyond 1073741824 bytes"));
        }
        EXPECT_EQ(std::set<std::string>{}, Tree(m_dest));
    }

    // An entry whose first read plants a file at the entry's own name, as
    // another process could between the check and the rename.
    class PlantingItem : public Utils::ZipItemBase
    {
    public:
        // Both sizes are 4, the length of the "data" that FileRead delivers.
        explicit PlantingItem(bfs::path plant) : ZipItemBase("f.txt", 4, 4), m_plant(std::move(plant)) {}
        // Resetting the flag lets the same item be extracted a second time, as the test below
        // does.
        void FileBeginRead() override { m_done = false; }
        bool FileRead(void* buffer, int size, int& bytesRead) override
        {
            if (!bfs::exists(m_plant))
                ZipFixtures::WriteAll(m_plant, "planted");
            // The first call delivers four bytes and returns false, the second delivers none and
            // returns true. The end is thus reported by a call of its own, after the data.
            bytesRead = m_done ? 0 : 4;
            std::memcpy(buffer, "data", static_cast<std::size_t>(std::min(size, bytesRead)));
            const bool end = m_done;
            m_done = true;
            return end;
        }

    private:
        const bfs::path m_plant;
        bool m_done = false;
    };

    TEST_F(UnzipTest, AFileThatAppearsDuringTheEntryIsNeverReplacedWithoutOverwrite)
    {
        bfs::create_directories(m_dest);
        Unzip::Extraction extraction(Q(m_dest) + "/", Utils::UnzipLimits());
        // canonical() throws for a path that does not exist, which is why m_dest is created first.
        extraction.m_dir = Q(bfs::canonical(m_dest));
        std::vector<std::uint8_t> buffer(16, 0);

        PlantingItem item(m_dest / "f.txt");
        // f.txt is absent when ExtractFile starts, so an early check alone would find the name
        // free. The item plants the file during the first read, and the step that gives the
        // finished file its name has to notice it.
        EXPECT_THROW(Unzip::ExtractFile(Q(m_dest / "f.txt"), item, buffer, false, extraction), Unzip::FileExists);
        EXPECT_EQ("planted", ZipFixtures::ReadAll(m_dest / "f.txt"));
        EXPECT_EQ(std::set<std::string>{"f.txt"}, Tree(m_dest));

        bfs::remove(m_dest / "f.txt");
        // The planted file was removed, so the item plants it again during this run; with
        // overwrite on, it is replaced and the content becomes "data".
        EXPECT_TRUE(Unzip::ExtractFile(Q(m_dest / "f.txt"), item, buffer, true, extraction));
        EXPECT_EQ("data", ZipFixtures::ReadAll(m_dest / "f.txt"));
        EXPECT_EQ(std::set<std::string>{"f.txt"}, Tree(m_dest));
    }
} // namespace
