/*
 * Runs AppUtils::CleanFiles on real files in a temporary folder and checks the returned count,
 * what is left on disk and the records written to the log. The fixture sends the process-wide log
 * to a collector, lays out two permitted folders and one outside them, and stamps files with ages
 * counted back from a fixed moment, so that the order from newest to oldest does not hang on the
 * clock. A replaced readdir64 lets a test break a folder listing halfway. Other tests cover
 * reading the settings from JSON and the pattern for log file names, which is also compared with
 * names the log output creates.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <QString>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "AppUtils/AppPaths.h"
#include "AppUtils/CleanFiles.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/FormatterCollector.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Text/StringConv.h"

// A directory listing that fails midway: once a listing has handed out an
// entry of this name, its next step fails with EIO. Every other listing of
// the process passes through unchanged.
namespace
{
    const char* const c_poisonName = "listing-fails-after-this";
    // The listing whose next step has to fail, or null when none is due. It holds one listing at a
    // time, and is atomic because every thread of the process that lists a folder through
    // readdir64 comes through the replacement below.
    std::atomic<DIR*> g_failingListing{nullptr};
}

// A definition in the executable is found before the one in the C library, so directory listings
// made by shared libraries land here as well.
extern "C" dirent64* readdir64(DIR* pDir)
{
    using Fn = dirent64* (*)(DIR*);
    // RTLD_NEXT finds the definition that comes after this one. A plain call by name would come
    // back here and recurse without end. The static makes the lookup happen once.
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir64"));
    DIR* expected = pDir;
    // Comparing and clearing in one step makes the failure happen once per marked listing. A
    // failed exchange overwrites its first argument with the stored value, hence the copy: pDir
    // must still reach the real function intact.
    if (g_failingListing.compare_exchange_strong(expected, nullptr))
    {
        // A null result alone also means the normal end of a folder; the caller tells the two
        // apart by errno.
        errno = EIO;
        return nullptr;
    }
    dirent64* pEntry = real(pDir);
    // The marked entry itself is still handed out, so the caller has seen part of the folder by
    // the time the error arrives.
    if (pEntry != nullptr && std::strcmp(pEntry->d_name, c_poisonName) == 0)
        g_failingListing.store(pDir);
    return pEntry;
}

namespace
{
    namespace bfs = boost::filesystem;
    using AppUtils::CleanFilesData;
    using testing::ElementsAre;
    using testing::ElementsAreArray;
    using testing::IsEmpty;
    using testing::UnorderedElementsAre;

    // The number of bytes that one unit of MaxFilesSizeMb stands for; the test with a total equal
    // to the budget depends on an exact match.
    const std::uint64_t c_mb = 1024 * 1024;

    // Records of the process-wide root node, which the cleaner writes to, as
    // "<tag>: <text>".
    class CleanFilesTest : public testing::Test
    {
    protected:
        CleanFilesTest() : m_collector(boost::make_shared<QmLogV2::FormatterCollector>())
        {
            QmLogV2::DeleteDefaultTmpFile();
            // The log instance is shared by the whole process, so the direction is added under a
            // name by which the destructor can take it out again.
            QmLogV2::Instance().ChangeDirections([this](QmLogV2::LogDirections& dirs) {
                dirs.Add(QmLogV2::LogDirections::Direction("test", m_collector,
                                                           boost::make_shared<QmLogV2::DevNull>()));
            });
            // Inverting zero sets every bit of the mask, so no level is filtered out at the root
            // node and warnings and plain records both reach the collector.
            QmLogV2::RootNode().SetLevel(~QmLogV2::LogLevelMask(0), false);
            bfs::create_directories(m_data);
            bfs::create_directories(m_reports);
            bfs::create_directories(m_outside);
            // Throws away whatever was logged up to now, so that a test's first call of Records
            // starts from nothing.
            Records();
        }

        ~CleanFilesTest() override
        {
            // Left in place, the direction would go on collecting during later tests and collide
            // with the one their fixture adds under the same name.
            QmLogV2::Instance().ChangeDirections([](QmLogV2::LogDirections& dirs) { dirs.Remove("test"); });
        }

        // Taking the records empties the collector: a second call returns just what was logged
        // since the first. Tests with a loop rely on this to look at one step at a time.
        std::vector<std::string> Records()
        {
            std::vector<QmLogV2::LogRecord> records;
            {
                // The log mutex is held only while the records are moved out; filtering and text
                // conversion work on the local copy.
                const std::lock_guard<Platform::MutexRecursive> lock(QmLogV2::Instance().LogMutex());
                records = m_collector->TakeRecords();
            }
            std::vector<std::string> res;
            for (const QmLogV2::LogRecord& record : records)
            {
                // Records of nodes other than the root are dropped here for good, since they have
                // already left the collector.
                if (record.Path() == "R")
                    res.push_back(record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
            }
            return res;
        }

        // The records but the two that open every run.
        std::vector<std::string> RunRecords()
        {
            std::vector<std::string> res = Records();
            // Recognises a run by its first record and drops the next one with it, which carries
            // the settings as text. The records must come from a single run: the opening pair of a
            // second run would stay in the result. Anything that does not start like a run is
            // returned unchanged.
            if (res.size() >= 2 && res[0] == "CleanFiles: CleanFiles")
                res.erase(res.begin(), res.begin() + 2);
            return res;
        }

        // A file of the size whose last write lies the age in seconds before
        // a fixed moment; links get their own time.
        static bfs::path File(const bfs::path& path, std::time_t age, std::uint64_t size = 1)
        {
            // Callers name files in folders they have not created, such as full/old, so this write
            // has to make missing parents too.
            ScopedTempDir::WriteFile(path, "");
            // Resizing gives the file its length without writing that much content. It must come
            // before SetAge, because changing the size also updates the time of the last write.
            bfs::resize_file(path, size);
            SetAge(path, age);
            return path;
        }

        static void SetAge(const bfs::path& path, std::time_t age)
        {
            // The first element is the access time, the second the modification time. A greater
            // age means an older file: age 10 gives 1699999990.
            const timespec times[2] = {{c_now - age, 0}, {c_now - age, 0}};
            EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
        }

        // Looks at the entry itself. bfs::exists on the path alone would follow a link and report
        // a dangling one as absent.
        static bool Exists(const bfs::path& path) { return bfs::exists(bfs::symlink_status(path)); }

        // Zero for either number means that this limit does not apply. Both patterns stay empty,
        // which leaves every entry a candidate.
        CleanFilesData Data(const bfs::path& dir, std::uint32_t cnt, std::uint32_t sizeMb) const
        {
            CleanFilesData data;
            data.DirPath = dir;
            data.RemainFilesCnt = cnt;
            data.MaxFilesSizeMb = sizeMb;
            return data;
        }

        // Names the permitted root folders directly, so these tests do not depend on where the
        // application keeps its data.
        std::int32_t Clean(const CleanFilesData& data) { return AppUtils::CleanFiles(data, {m_data, m_reports}); }

        // Seconds since the epoch. Folders and links that do not go through SetAge carry the real
        // time instead, which makes them newer than the files of the tests.
        static constexpr std::time_t c_now = 1700000000;

        boost::shared_ptr<QmLogV2::FormatterCollector> m_collector;
        // Must stay above the paths that follow: members are initialised in the order of
        // declaration, and m_root is computed from this folder.
        ScopedTempDir m_tmp;
        // Resolves links in the location of the temporary folder, so that a path below it is not
        // taken for one that leads elsewhere.
        const bfs::path m_root = bfs::canonical(m_tmp.Path());
        const bfs::path m_data = m_root / "data";
        // Lies inside the data folder, so a run over m_data reaches it as well.
        const bfs::path m_reports = m_root / "data" / "CrashReports";
        // Sits beside the data folder and below neither root, so the cleaner has to refuse it.
        const bfs::path m_outside = m_root / "outside";
    };

    TEST_F(CleanFilesTest, CountKeepsTheNewestFiles)
    {
        std::vector<bfs::path> files;
        for (int i = 0; i < 5; ++i)
            files.push_back(File(m_reports / ("r" + std::to_string(i)), i * 10));

        // The ages are 0, 10, 20, 30 and 40. With three to keep, r0 to r2 stay and r3 and r4 go,
        // the newer of the two being logged first.
        EXPECT_EQ(2, Clean(Data(m_reports, 3, 0)));
        EXPECT_THAT(RunRecords(), ElementsAre("CleanFiles: Removing by cnt: " + files[3].string(),
                                              "CleanFiles: Removing by cnt: " + files[4].string()));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(Exists(files[i]), i < 3) << i;
    }

    TEST_F(CleanFilesTest, BudgetKeepsTheNewestFilesThatFit)
    {
        // Multiplying before dividing keeps the fraction: 1048576 * 6 / 10 is 629145, whereas 6 /
        // 10 on its own would be zero in integers.
        const std::uint64_t sixTenths = c_mb * 6 / 10;
        const bfs::path newest = File(m_reports / "a", 1, sixTenths);
        const bfs::path older = File(m_reports / "b", 2, sixTenths);
        const bfs::path oldest = File(m_reports / "c", 3, sixTenths);

        // Two files come to 1258290 bytes, above the 1048576 allowed, so the newest is the only
        // one that fits.
        EXPECT_EQ(2, Clean(Data(m_reports, 0, 1)));
        EXPECT_THAT(RunRecords(), ElementsAre("CleanFiles: Removing by size: " + older.string(),
                                              "CleanFiles: Removing by size: " + oldest.string()));
        EXPECT_TRUE(Exists(newest));
    }

    TEST_F(CleanFilesTest, ATotalEqualToTheBudgetIsKept)
    {
        const bfs::path first = File(m_reports / "a", 1, c_mb / 2);
        const bfs::path second = File(m_reports / "b", 2, c_mb / 2);
        const bfs::path third = File(m_reports / "c", 3, 1);

        // The two halves add up to exactly 1048576 bytes, which still counts as within the budget.
        // The single byte of the third file takes the total over it.
        EXPECT_EQ(1, Clean(Data(m_reports, 0, 1)));
        EXPECT_TRUE(Exists(first));
        EXPECT_TRUE(Exists(second));
        EXPECT_FALSE(Exists(third));
    }

    // The count removes first; what it keeps is then held to the budget.
    TEST_F(CleanFilesTest, CountThenBudget)
    {
        const bfs::path a = File(m_reports / "a", 1, c_mb / 2);
        const bfs::path b = File(m_reports / "b", 2, c_mb);
        const bfs::path c = File(m_reports / "c", 3, 1);

        // A count of 2 rules out c. Of the remaining files, a takes half a megabyte and b a whole
        // one, so b breaks the budget of one megabyte and goes too.
        EXPECT_EQ(2, Clean(Data(m_reports, 2, 1)));
        // Records follow the age of the files and not the limit that applied: b is newer than c
        // and is therefore logged first.
        EXPECT_THAT(RunRecords(), ElementsAre("CleanFiles: Removing by size: " + b.string(),
                                              "CleanFiles: Removing by cnt: " + c.string()));
        EXPECT_TRUE(Exists(a));
    }

    TEST_F(CleanFilesTest, MaskAndSkipAreSearchedAnywhereInTheName)
    {
        const bfs::path report = File(m_reports / "crash.DMP.zip", 3);
        const bfs::path kept = File(m_reports / "crash-keep.dmp", 4);
        const bfs::path other = File(m_reports / "notes.txt", 5);
        CleanFilesData data = Data(m_reports, 0, 0);
        // Without anchors the pattern finds ".DMP" in the middle of crash.DMP.zip; a match against
        // the whole name would leave that file out.
        data.RxFileMask = QRegExp("\\.dmp", Qt::CaseInsensitive);
        data.RxFileSkip = QRegExp("KEEP", Qt::CaseInsensitive);
        data.RemainFilesCnt = 1;
        File(m_reports / "crash-new.dmp", 1);

        // Two candidates remain, crash-new.dmp and crash.DMP.zip. The limit of one keeps the
        // newer. The other two files are left out of the count, whatever their age.
        EXPECT_EQ(1, Clean(data));
        EXPECT_FALSE(Exists(report));
        EXPECT_TRUE(Exists(kept));
        EXPECT_TRUE(Exists(other));
        // A file that the skip pattern catches and a file that the mask does not match are
        // reported with the same text.
        const std::vector<std::string> records = RunRecords();
        EXPECT_THAT(records, testing::Contains("CleanFiles: Skip file: " + kept.string()));
        EXPECT_THAT(records, testing::Contains("CleanFiles: Skip file: " + other.string()));
    }

    TEST_F(CleanFilesTest, SubfoldersAreSearchedAndRemovedOnlyWhenEmpty)
    {
        const bfs::path newest = File(m_reports / "new", 1);
        const bfs::path nested = File(m_reports / "full" / "old", 10);
        const bfs::path empty = m_reports / "empty";
        bfs::create_directory(empty);
        SetAge(empty, 20);
        // Has to follow the creation of the file inside, since adding an entry renews the
        // modification time of its folder.
        SetAge(m_reports / "full", 5); // tried before its older file

        // From newest to oldest the candidates are new, full, full/old and empty. The first is
        // kept. Removing full fails because it still holds a file, then old and empty are removed,
        // which gives 2. The folder full is not tried again once it has become empty.
        EXPECT_EQ(2, Clean(Data(m_reports, 1, 0)));
        EXPECT_TRUE(Exists(newest));
        EXPECT_FALSE(Exists(nested));
        EXPECT_FALSE(Exists(empty));
        EXPECT_TRUE(Exists(m_reports / "full"));
        EXPECT_THAT(RunRecords(), testing::Contains("Warning: Cannot remove the file by cnt: " +
                                                    (m_reports / "full").string()));
    }

    TEST_F(CleanFilesTest, NothingToCleanWithoutLimits)
    {
        File(m_reports / "a", 1);
        File(m_reports / "b", 2);
        EXPECT_EQ(0, Clean(Data(m_reports, 0, 0)));
        // Even the skip and removal messages are absent: a run without limits logs nothing beyond
        // its opening records.
        EXPECT_THAT(RunRecords(), IsEmpty());
    }

    TEST_F(CleanFilesTest, InvalidDataOrNoFolderGivesMinusOne)
    {
        const bfs::path file = File(m_reports / "file", 1);
        CleanFilesData badPattern = Data(m_reports, 1, 0);
        // An unclosed group makes the expression invalid, and that alone is enough to reject
        // settings whose path is fine.
        badPattern.RxFileSkip = QRegExp("(");
        struct Case
        {
            CleanFilesData data;
            std::string warning;
        };
        // Settings that are unusable in themselves share one warning. A path that is missing and a
        // path that names a file share another, which quotes the path.
        const Case cases[] = {
            {Data(bfs::path(), 1, 0), "Warning: CleanFiles: Invalid data"},
            {badPattern, "Warning: CleanFiles: Invalid data"},
            {Data(m_reports / "missing", 1, 0),
             "Warning: CleanFiles: path doesn't exist or it isn't directory: " + (m_reports / "missing").string()},
            {Data(file, 1, 0), "Warning: CleanFiles: path doesn't exist or it isn't directory: " + file.string()},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(-1, Clean(c.data));
            // Also empties the collector, so the next case is compared with its own warning alone.
            EXPECT_THAT(RunRecords(), ElementsAre(c.warning));
        }
        EXPECT_TRUE(Exists(file));
    }

    TEST_F(CleanFilesTest, ToStringNamesLimitsOrTheirAbsence)
    {
        CleanFilesData data = Data("/x/y", 0, 0);
        // A zero is written out as words, while an empty pattern leaves nothing after its label.
        EXPECT_EQ(Utils::WstringToUtf8(data.ToString()),
                  "DirPath: /x/y\nRemainFilesCnt: all\nMaxFilesSizeMb: no limit\nRxFileMask: \nRxFileSkip: ");
        data = Data("/x/y", 3, 20);
        data.RxFileMask = QRegExp("a.c");
        data.RxFileSkip = QRegExp("d");
        EXPECT_EQ(Utils::WstringToUtf8(data.ToString()),
                  "DirPath: /x/y\nRemainFilesCnt: 3\nMaxFilesSizeMb: 20\nRxFileMask: a.c\nRxFileSkip: d");
        // With no root given no folder can qualify, so the run deletes nothing; it is made for its
        // opening record, which must hold the same text as ToString.
        EXPECT_TRUE(AppUtils::CleanFiles(data, std::vector<bfs::path>{}) == -1);
        EXPECT_THAT(Records(), testing::Contains("CleanFiles: " + Utils::WstringToUtf8(data.ToString())));
    }

    TEST_F(CleanFilesTest, JsonGivesTheDataOrNothing)
    {
        // The mask is escaped twice: four backslashes in the source are two in the JSON text and
        // one in the pattern, which reads \.LOG.
        const boost::optional<CleanFilesData> full = AppUtils::CleanFilesDataFromJson(
            L"{ \"path\": \"/p/q\", \"max_cnt\": 7, \"max_size_mb\": 9, \"regexp_mask\": \"\\\\.LOG\", "
            L"\"regexp_skip\": \"x\" }");
        ASSERT_TRUE(full);
        EXPECT_EQ(full->DirPath, bfs::path("/p/q"));
        EXPECT_EQ(full->RemainFilesCnt, 7u);
        EXPECT_EQ(full->MaxFilesSizeMb, 9u);
        EXPECT_EQ(full->RxFileMask.pattern(), QString("\\.LOG"));
        EXPECT_GE(full->RxFileMask.indexIn("a.log"), 0); // case-insensitive
        EXPECT_EQ(full->RxFileSkip.pattern(), QString("x"));

        // Only the path is required. Absent numbers become 0, which means no limit, and absent
        // patterns stay empty.
        const boost::optional<CleanFilesData> bare = AppUtils::CleanFilesDataFromJson(L"{ \"path\": \"/p\" }");
        ASSERT_TRUE(bare);
        EXPECT_EQ(bare->RemainFilesCnt, 0u);
        EXPECT_EQ(bare->MaxFilesSizeMb, 0u);
        EXPECT_TRUE(bare->RxFileMask.isEmpty());
        EXPECT_TRUE(bare->RxFileSkip.isEmpty());

        // Counts beyond 32 bits keep everything rather than wrap round to a small limit.
        const boost::optional<CleanFilesData> huge =
            AppUtils::CleanFilesDataFromJson(L"{ \"path\": \"/p\", \"max_cnt\": 4294967297, \"max_size_mb\": -1 }");
        ASSERT_TRUE(huge);
        // 4294967297 is one more than 2 to the power of 32 and would wrap round to 1, leaving a
        // single file. It is held at the largest 32-bit value instead, and so is -1.
        EXPECT_EQ(huge->RemainFilesCnt, 4294967295u);
        EXPECT_EQ(huge->MaxFilesSizeMb, 4294967295u);

        // An empty path is still a path that is present, so reading succeeds without a warning and
        // the rejection is left to IsValid.
        const boost::optional<CleanFilesData> emptyPath = AppUtils::CleanFilesDataFromJson(L"{ \"path\": \"\" }");
        ASSERT_TRUE(emptyPath);
        EXPECT_FALSE(emptyPath->IsValid());
        EXPECT_THAT(Records(), IsEmpty());

        // Text that is empty or does not parse as JSON gives no data and no warning either, unlike
        // well-formed JSON with the wrong content, which the next test covers.
        for (const wchar_t* text : {L"", L"{ \"path\": ", L"path=/p"})
            EXPECT_FALSE(AppUtils::CleanFilesDataFromJson(text)) << Utils::WstringToUtf8(text);
        EXPECT_THAT(Records(), IsEmpty());
    }

    TEST_F(CleanFilesTest, JsonWithoutPathOrWithWrongKindsIsReported)
    {
        const wchar_t* const noPath = L"{ \"max_cnt\": 1 }";
        EXPECT_FALSE(AppUtils::CleanFilesDataFromJson(noPath));
        EXPECT_THAT(Records(), ElementsAre("Warning: There is no path in JSON: { \"max_cnt\": 1 }"));

        // A number in quotes is not converted, and a null path counts as a bad value rather than
        // as a missing one.
        for (const wchar_t* text : {L"{ \"path\": \"/p\", \"max_cnt\": \"3\" }", L"{ \"path\": null }",
                                    L"{ \"path\": \"/p\", \"regexp_mask\": [1] }"})
        {
            EXPECT_FALSE(AppUtils::CleanFilesDataFromJson(text)) << Utils::WstringToUtf8(text);
            const std::vector<std::string> records = Records();
            // Stops the test here if nothing was logged, as records[0] would then read past the
            // end.
            ASSERT_EQ(records.size(), 1u) << Utils::WstringToUtf8(text);
            // Just the start and the end are compared: the part in brackets varies with the kind
            // of error.
            EXPECT_THAT(records[0], testing::StartsWith("Warning: Bad value in JSON ("));
            EXPECT_THAT(records[0], testing::EndsWith(Utils::WstringToUtf8(text)));
        }
    }

    // Deletion stays inside the application's folders.
    TEST_F(CleanFilesTest, FoldersOutsideTheRootsAreRefused)
    {
        const bfs::path outsideFile = File(m_outside / "old.log", 100);
        // Makes old.log the surplus file under a limit of one, so it would be deleted if the
        // folder were accepted.
        File(m_outside / "new.log", 1);
        bfs::create_directory_symlink(m_outside, m_data / "linked");
        // Four ways out of the roots: the folder itself, a detour through "..", a link that lies
        // inside a root, and the parent that contains the root.
        const bfs::path cases[] = {m_outside, m_data / ".." / "outside", m_data / "linked", m_root};
        for (const bfs::path& dir : cases)
        {
            EXPECT_EQ(-1, Clean(Data(dir, 1, 0))) << dir;
            // The warning quotes the path as it was passed in, without resolving the link or the
            // "..".
            EXPECT_THAT(RunRecords(),
                        ElementsAre("Warning: CleanFiles: path is outside the application folders: " + dir.string()));
        }
        EXPECT_TRUE(Exists(outsideFile));
        // A root that does not exist permits nothing, even for a folder that is present and
        // otherwise valid.
        EXPECT_EQ(-1, AppUtils::CleanFiles(Data(m_reports, 1, 0), std::vector<bfs::path>{m_root / "missing-root"}));
    }

    TEST_F(CleanFilesTest, TheRootsThemselvesAndFoldersBelowThemAreCleaned)
    {
        // m_data has to come first: subfolders are searched too, so files made for the other two
        // folders would add to its count.
        for (const bfs::path& dir : {m_data, m_reports, m_data / "Logs" / "deep"})
        {
            bfs::create_directories(dir);
            File(dir / "new", 1);
            const bfs::path old = File(dir / "old", 2);
            CleanFilesData data = Data(dir, 1, 0);
            // Keeps folders out of the count. CrashReports carries the real time, is newer than
            // both files, and would otherwise take the one place that is kept.
            data.RxFileMask = QRegExp("^(new|old)$");
            EXPECT_EQ(1, Clean(data)) << dir;
            EXPECT_FALSE(Exists(old));
        }
    }

    // The application's own folders are the roots: data and crash reports of
    // the plug-in's layout under a temporary user data folder.
    TEST_F(CleanFilesTest, TheApplicationsFoldersAreTheRoots)
    {
        const char* pOld = ::getenv("XDG_DATA_HOME");
        // Copied because the pointer from getenv need not stay valid once setenv changes the
        // variable.
        const std::string old = pOld != nullptr ? pOld : "";
        ::setenv("XDG_DATA_HOME", m_data.c_str(), 1);
        // Both objects are built while the variable points to m_data. It is put back before they
        // are used, so their folders have to be settled during construction.
        const AppUtils::AppPaths paths(L"", L"", L"", AppUtils::TesselAppMode::VdiModule, L"Citrix");
        const AppUtils::AppPaths noFolders(L"", L"", L"", static_cast<AppUtils::TesselAppMode>(7), L"");
        if (pOld != nullptr)
            ::setenv("XDG_DATA_HOME", old.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");

        for (const bfs::path& dir : {paths.DataPath() / "Logs", paths.ReportPath()})
        {
            File(dir / "new", 1);
            const bfs::path older = File(dir / "old", 2);
            // The same settings are run twice, first refused and then accepted; the set of roots
            // is the one thing that differs.
            EXPECT_EQ(-1, AppUtils::CleanFiles(Data(dir, 1, 0), noFolders)) << dir;
            EXPECT_TRUE(Exists(older));
            EXPECT_EQ(1, AppUtils::CleanFiles(Data(dir, 1, 0), paths)) << dir;
            EXPECT_FALSE(Exists(older));
        }
        File(m_outside / "new", 1);
        File(m_outside / "old", 2);
        // Two files with a limit of one again, so that an accepted folder would lose the older
        // file.
        EXPECT_EQ(-1, AppUtils::CleanFiles(Data(m_outside, 1, 0), paths));
        EXPECT_TRUE(Exists(m_outside / "old"));
    }

    TEST_F(CleanFilesTest, LinksAreNeverFollowed)
    {
        const bfs::path logs = m_data / "Logs";
        File(logs / "new", 1);
        const bfs::path outsideOld = File(m_outside / "old-a", 100);
        const bfs::path outsideTarget = File(m_outside / "target", 200);
        bfs::create_directory_symlink(m_outside, logs / "dirlink");
        bfs::create_symlink(outsideTarget, logs / "filelink");
        bfs::create_symlink(m_root / "absent", logs / "dangling");
        // Fresh links carry the current time and would count as newer than the file; an age of 50
        // puts all three behind it.
        for (const char* link : {"dirlink", "filelink", "dangling"})
            SetAge(logs / link, 50);

        // The links go as links; nothing they name is touched.
        EXPECT_EQ(3, Clean(Data(logs, 1, 1)));
        EXPECT_TRUE(Exists(logs / "new"));
        for (const char* link : {"dirlink", "filelink", "dangling"})
            EXPECT_FALSE(Exists(logs / link)) << link;
        // This file would have become a candidate, and surplus at that, if the search had entered
        // dirlink.
        EXPECT_TRUE(Exists(outsideOld));
        EXPECT_TRUE(Exists(outsideTarget));
    }

    TEST_F(CleanFilesTest, ADirectoryCandidateHasNoSizeToCount)
    {
        const bfs::path newest = File(m_reports / "new", 1, c_mb / 2);
        bfs::create_directories(m_reports / "dumps.d");
        SetAge(m_reports / "dumps.d", 5);
        const bfs::path old = File(m_reports / "old", 10, c_mb);

        // The newest file uses half a megabyte and the folder adds nothing, so both stay. The last
        // file would bring the total to one and a half megabytes and is removed.
        EXPECT_EQ(1, Clean(Data(m_reports, 0, 1)));
        EXPECT_TRUE(Exists(newest));
        EXPECT_TRUE(Exists(m_reports / "dumps.d"));
        EXPECT_FALSE(Exists(old));
    }

    TEST_F(CleanFilesTest, AListingThatFailsMidwayEndsTheRunWithAWarning)
    {
        File(m_reports / "a", 1);
        File(m_reports / "b", 2);
        // Put in a subfolder, so the error strikes below the top level of the search.
        File(m_reports / "sub" / c_poisonName, 3);
        File(m_reports / "sub" / "c", 4);

        // Two files are beyond the limit of one, yet nothing is deleted: removal starts only after
        // the listing is complete. The result is 0 and not -1, because the folder itself was
        // accepted.
        EXPECT_EQ(0, Clean(Data(m_reports, 1, 0)));
        const std::vector<std::string> records = RunRecords();
        ASSERT_FALSE(records.empty());
        EXPECT_THAT(records.back(), testing::StartsWith("Warning: CleanFiles: stopped: "));
        // The reason given by the system has to survive into the warning.
        EXPECT_THAT(records.back(), testing::HasSubstr(std::strerror(EIO)));
        EXPECT_TRUE(Exists(m_reports / "b"));
        EXPECT_TRUE(Exists(m_reports / "sub" / "c"));
        bfs::remove(m_reports / "sub" / c_poisonName); // or the clean-up could not list it
    }

    TEST(LogFileNameRegexpTest, MatchesWholeLogFileNamesOnly)
    {
        struct Case
        {
            const wchar_t* logToFile;
            const char* name;
            bool match;
        };
        // A setting that names a folder, or an empty one, stands for automatic names: "log_", six
        // digits, six digits, "_pid" with a number, and optionally a number in brackets. A setting
        // that names a file stands for that file name followed by "_pid" and a number. Letter case
        // counts in both forms.
        const Case cases[] = {
            {L"Logs", "log_240317_090507_pid4242.log", true},
            {L"Logs", "log_240317_090507_pid4242(1).log", true},
            {L"Logs", "log_240317_090507_pid4242(12).log", true},
            {L"/abs/Logs/", "log_991231_235959_pid1.log", true},
            {L"Logs", "notes.log.txt", false},
            {L"Logs", "notes.log", false},
            {L"Logs", "x_log_240317_090507_pid4242.log", false},
            {L"Logs", "log_240317_090507_pid4242.log.bak", false},
            {L"Logs", "log_240317_090507_pid.log", false},
            {L"Logs", "log_2403_090507_pid42.log", false},
            {L"Logs", "log_240317_090507_pid42().log", false},
            {L"Logs", "LOG_240317_090507_PID42.LOG", false},
            {L"", "log_240317_090507_pid42.log", true},
            {L"my.log", "my.log_pid42", true},
            {L"/var/x/my.log", "my.log_pid42", true},
            {L"/var/x/my.log", "my.log", false},
            {L"/var/x/my.log", "my.log_pid", false},
            {L"/var/x/my.log", "amy.log_pid42", false},
            {L"/var/x/my.log", "myxlog_pid42", false}, // the dot is no wildcard
            {L"/var/x/my.log", "my.log_pid42.old", false},
            {L"/var/x/my.log", "log_240317_090507_pid42.log", false},
        };
        for (const Case& c : cases)
        {
            const QRegExp rx = AppUtils::MakeLogFileNameRegexp(c.logToFile);
            // indexIn searches anywhere in the text, so the rejection of names with something
            // before or after them must come from anchors in the pattern.
            EXPECT_EQ(rx.indexIn(QString::fromUtf8(c.name)) >= 0, c.match)
                << Utils::WstringToUtf8(c.logToFile) << " / " << c.name;
        }
    }

    // The names are those the log file output really makes.
    TEST_F(CleanFilesTest, LogFileNamesOfTheOutputMatch)
    {
        const bfs::path logs = m_data / "Logs";
        std::vector<std::string> names;
        // The folder is asked for twice to obtain two automatic names from one process, next to
        // one name chosen by the caller.
        for (const std::wstring& arg : {logs.wstring(), logs.wstring(), (logs / "named.log").wstring()})
        {
            const QmLogV2::LogFileOutputResult res = QmLogV2::CreateLogFileOutput(arg, QmLogV2::Instance());
            // The patterns describe bare file names, so the folder part is cut off.
            names.push_back(bfs::path(res.m_fileName).filename().string());
        }
        const QRegExp automatic = AppUtils::MakeLogFileNameRegexp(logs.wstring());
        const QRegExp named = AppUtils::MakeLogFileNameRegexp((logs / "named.log").wstring());
        for (const std::string& name : names)
        {
            // Searching backwards from position 0 can match there alone, which makes this a test
            // for a prefix.
            const bool isNamed = name.rfind("named.log", 0) == 0;
            // Each pattern has to accept its own kind of name and reject the other kind.
            EXPECT_EQ(automatic.indexIn(QString::fromStdString(name)) >= 0, !isNamed) << name;
            EXPECT_EQ(named.indexIn(QString::fromStdString(name)) >= 0, isNamed) << name;
        }
    }

    // The log pass removes old log files and nothing else that merely holds ".log".
    TEST_F(CleanFilesTest, LogPassLeavesOtherFilesAlone)
    {
        const bfs::path logs = m_data / "Logs";
        const bfs::path current = File(logs / "log_240317_090507_pid4242.log", 1);
        const bfs::path older = File(logs / "log_240316_090507_pid4000.log", 2);
        const bfs::path oldest = File(logs / "log_240315_090507_pid3000(1).log", 3);
        const char* others[] = {"notes.log.txt", "app.log", "catalog.db", "log_240314_090507_pid1.log.gz"};
        // Far older than the log files, these would be the first surplus files if the mask let
        // them through.
        for (const char* other : others)
            File(logs / other, 100);

        CleanFilesData data = Data(logs, 1, 0);
        data.RxFileMask = AppUtils::MakeLogFileNameRegexp(L"Logs");
        // Escaping makes the dot in the name stand for itself. The skipped file is not counted, so
        // the limit of one applies to the two others and the older of them is removed.
        data.RxFileSkip = QRegExp(QRegExp::escape(QString::fromStdString(current.filename().string())),
                                  Qt::CaseInsensitive);
        EXPECT_EQ(1, Clean(data));
        EXPECT_TRUE(Exists(current));
        EXPECT_TRUE(Exists(older)); // the newest one besides the current file
        EXPECT_FALSE(Exists(oldest));
        for (const char* other : others)
            EXPECT_TRUE(Exists(logs / other)) << other;
    }
}
