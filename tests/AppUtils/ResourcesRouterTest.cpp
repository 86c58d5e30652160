/*
 * Checks how ResourcesRouter turns a name into a path: the roots are tried in the order given, a
 * filter narrows them to compiled-in resources or to folders, and an empty path means that nothing
 * was found. Lookups leave records that the router holds until SetLog gives it a log node, and
 * then writes in the order in which they arose. TakeRecords empties the test root, so each check
 * sees only what came since the one before. The process-wide router behind Initialize and Instance
 * is checked last, its misuse in death-test children.
 */
#include "AppUtils/ResourcesRouter.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"
#include "Support/ScopedPathLocale.h"
#include "Support/ScopedTempDir.h"
#include "Utils/Text/StringConv.h"

namespace
{
    namespace fs = boost::filesystem;
    using AppUtils::ResourcesRouter;
    using Filter = ResourcesRouter::PathFilter;

    // A lookup without a result becomes "", so it can be compared like the others.
    std::string Text(const Utils::Path& path)
    {
        return path.GetPath().string();
    }

    // "<tag>: <text>" of the records taken now, without the logging system's own.
    std::vector<std::string> TakeRecords(LogTestRoot& log)
    {
        std::vector<std::string> res;
        for (const auto& record : log.Take())
        {
            // rfind with position 0 matches only at the start: "LogTrace" is dropped, "Warning" is
            // kept.
            if (record.Tag().rfind("Log", 0) != 0)
                res.push_back(record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
        }
        return res;
    }

    // The node hangs below the test root. The tests declare the LogTestRoot before the router, so
    // the router, with a node it may hold, is destroyed while the root still exists.
    std::unique_ptr<QmLogV2::Log> NewNode(LogTestRoot& log, const char* name)
    {
        return std::make_unique<QmLogV2::Log>(log.R(), name, false, QmLogV2::ChildrenDetach::Forbidden);
    }

    // The resources compiled into the binary: ":/brand/brand.ini",
    // ":/brand.ini" and ":/top.ini"; a folder root "files" beside a folder
    // "outside" that no root holds.
    class ResourcesRouterTest : public testing::Test
    {
    protected:
        ResourcesRouterTest() : m_files(m_dir.Path() / "files"), m_outside(m_dir.Path() / "outside")
        {
            // "brand.ini" exists under every standard root, so the path that comes back tells
            // which root answered.
            ScopedTempDir::WriteFile(m_files / "brand.ini", "from files");
            ScopedTempDir::WriteFile(m_files / "local.ini", "local");
            ScopedTempDir::WriteFile(m_files / "sub" / "inner.ini", "inner");
            ScopedTempDir::WriteFile(m_outside / "secret.ini", "secret");
        }

        // The order is part of the tests: the narrower ":/brand" has to stand before ":/", and the
        // folder comes last.
        std::vector<Utils::Path> StandardRoots() const
        {
            return {Utils::Path(":/brand"), Utils::Path(":/"), Utils::Path(m_files)};
        }

        ScopedTempDir m_dir;
        const fs::path m_files;
        const fs::path m_outside;
    };

    TEST_F(ResourcesRouterTest, FirstRootHoldingTheNameWins)
    {
        const ResourcesRouter router(StandardRoots());
        // For "brand.ini", Any stops at the first root, while FileSystem passes over both resource
        // roots and ends in the folder. "top.ini" is not below ":/brand", so the search goes on to
        // ":/". The rows with an empty result name files that exist, but only on the side that the
        // filter shuts out; "missing.ini" exists nowhere.
        const struct
        {
            const char* name;
            Filter filter;
            std::string result;
        } cases[] = {
            {"brand.ini", Filter::Any, ":/brand/brand.ini"},
            {"brand.ini", Filter::Resources, ":/brand/brand.ini"},
            {"brand.ini", Filter::FileSystem, (m_files / "brand.ini").string()},
            {"top.ini", Filter::Any, ":/top.ini"},
            {"top.ini", Filter::FileSystem, ""},
            {"local.ini", Filter::Any, (m_files / "local.ini").string()},
            {"local.ini", Filter::Resources, ""},
            {"sub/inner.ini", Filter::Any, (m_files / "sub" / "inner.ini").string()},
            {"missing.ini", Filter::Any, ""},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Text(router.GetPath(c.name, c.filter)), c.result) << c.name << " " << int(c.filter);
    }

    TEST_F(ResourcesRouterTest, RecordsWaitForTheLogNodeInOrderWithTheirTags)
    {
        LogTestRoot log;
        ResourcesRouter router({Utils::Path(":/brand"), Utils::Path(m_files)});
        router.GetPath("brand.ini", Filter::Any);
        router.GetPath("missing.ini", Filter::FileSystem);
        router.Log(L"own record", QmLogV2::g_info);
        EXPECT_THAT(TakeRecords(log), testing::IsEmpty());

        // Setting the node writes the list of roots first, then everything held back, in order.
        router.SetLog(NewNode(log, "Router"));
        // The number at the end is the filter's value: Resources is 1, FileSystem 2, and Any 3,
        // which is both together.
        const std::vector<std::string> expected = {
            "Access: ResourcesRouter paths: \n   :/brand\n   " + m_files.string() + "\n",
            "Access: GetPath \"brand.ini\" -> \":/brand/brand.ini\", search filter 3",
            "Warning: GetPath \"missing.ini\" NOT FOUND, search filter 2",
            "Info: own record",
        };
        EXPECT_EQ(TakeRecords(log), expected);

        // Written at once now; a null node holds them back again.
        router.GetPath("local.ini", Filter::Resources);
        EXPECT_THAT(TakeRecords(log),
                    testing::ElementsAre("Warning: GetPath \"local.ini\" NOT FOUND, search filter 1"));
        router.SetLog(nullptr);
        router.GetPath("local.ini", Filter::FileSystem);
        EXPECT_THAT(TakeRecords(log), testing::IsEmpty());
        // The second node receives just the lookup made in between. The list of roots is not
        // written again.
        router.SetLog(NewNode(log, "Router2"));
        EXPECT_THAT(TakeRecords(log), testing::ElementsAre("Access: GetPath \"local.ini\" -> \"" +
                                                           (m_files / "local.ini").string() +
                                                           "\", search filter 2"));
    }

    // A name reaches only what lies below a root.
    TEST_F(ResourcesRouterTest, NamesThatLeaveTheRootsFindNothing)
    {
        LogTestRoot log;
        ResourcesRouter router(StandardRoots());
        router.SetLog(NewNode(log, "Router"));
        // Drops the list of roots that SetLog has just written, so each lookup below must account
        // for exactly one record.
        TakeRecords(log);
        // The form of a name decides, not only where it leads. "sub/../local.ini" and the full
        // path of "local.ini" both point at an existing file below a root, and still nothing is
        // found.
        const struct
        {
            std::string name;
            Filter filter;
        } cases[] = {
            {(m_files / "local.ini").string(), Filter::FileSystem},
            {(m_outside / "secret.ini").string(), Filter::Any},
            {":/top.ini", Filter::Any},
            {"../outside/secret.ini", Filter::Any},
            {"sub/../local.ini", Filter::FileSystem},
            {"../top.ini", Filter::Resources},
            {"..", Filter::FileSystem},
        };
        for (const auto& c : cases)
        {
            EXPECT_EQ(Text(router.GetPath(c.name, c.filter)), "") << c.name;
            // The record repeats the name as it was given, so a refused lookup can be traced in
            // the log. It reads like that of a file that does not exist.
            EXPECT_THAT(TakeRecords(log),
                        testing::ElementsAre("Warning: GetPath \"" + c.name + "\" NOT FOUND, search filter " +
                                             std::to_string(static_cast<unsigned>(c.filter))))
                << c.name;
        }
    }

    TEST_F(ResourcesRouterTest, LinksCountOnlyWhenTheirTargetStaysBelowTheRoot)
    {
        // Four links: a file and a folder that lead out of the root, one that stays inside, and
        // one that stands for the root itself.
        fs::create_symlink(m_outside / "secret.ini", m_files / "escape.ini");
        fs::create_directory_symlink(m_outside, m_files / "escapedir");
        fs::create_symlink(m_files / "sub" / "inner.ini", m_files / "alias.ini");
        fs::create_directory_symlink(m_files, m_dir.Path() / "linkedroot");

        const ResourcesRouter router({Utils::Path(m_files)});
        EXPECT_EQ(Text(router.GetPath("escape.ini", Filter::Any)), "");
        EXPECT_EQ(Text(router.GetPath("escapedir/secret.ini", Filter::Any)), "");
        // The result is the path of the link, not that of its target "sub/inner.ini".
        EXPECT_EQ(Text(router.GetPath("alias.ini", Filter::Any)), (m_files / "alias.ini").string());

        // A root that is itself a link still finds its own files.
        const ResourcesRouter linked({Utils::Path(m_dir.Path() / "linkedroot"), Utils::Path(m_outside)});
        EXPECT_EQ(Text(linked.GetPath("local.ini", Filter::Any)), (m_dir.Path() / "linkedroot" / "local.ini").string());
        // The link's target lies below the second root, yet that does not help: it has to stay
        // below the root in which the link was found. The next line reaches the same file by its
        // own name.
        EXPECT_EQ(Text(linked.GetPath("escape.ini", Filter::Any)), "");
        EXPECT_EQ(Text(linked.GetPath("secret.ini", Filter::Any)), (m_outside / "secret.ini").string());
    }

    // Under the "C" locale the path's own conversion throws for every
    // character outside ASCII; roots, names and records take UTF-8 instead.
    TEST_F(ResourcesRouterTest, RootsAndNamesOutsideAsciiUnderTheCLocale)
    {
        const ScopedCPathLocale cLocale;
        // Guards the premise: if this conversion did not throw, the lookups below would prove
        // nothing about the locale.
        ASSERT_THROW(fs::path("\xc3\xa9").wstring(), std::runtime_error);
        // The names are UTF-8 bytes: C3 A9 is an accented e, D0 B1 a Cyrillic letter.
        const fs::path root = m_dir.Path() / "r\xc3\xa9pertoire";
        ScopedTempDir::WriteFile(root / "\xd0\xb1.ini", "b");

        LogTestRoot log;
        ResourcesRouter router({Utils::Path(":/brand"), Utils::Path(root)});
        // The lookups run before there is a node, so both steps happen under the "C" locale:
        // holding the records, and writing them out in SetLog.
        EXPECT_EQ(Text(router.GetPath("brand.ini", Filter::Any)), ":/brand/brand.ini");
        EXPECT_EQ(Text(router.GetPath("\xd0\xb1.ini", Filter::Any)), (root / "\xd0\xb1.ini").string());
        EXPECT_EQ(Text(router.GetPath("\xc3\xa9.ini", Filter::Any)), "");
        router.SetLog(NewNode(log, "Router"));
        const std::vector<std::string> expected = {
            "Access: ResourcesRouter paths: \n   :/brand\n   " + root.string() + "\n",
            "Access: GetPath \"brand.ini\" -> \":/brand/brand.ini\", search filter 3",
            "Access: GetPath \"\xd0\xb1.ini\" -> \"" + (root / "\xd0\xb1.ini").string() + "\", search filter 3",
            "Warning: GetPath \"\xc3\xa9.ini\" NOT FOUND, search filter 3",
        };
        EXPECT_EQ(TakeRecords(log), expected);
    }

    TEST_F(ResourcesRouterTest, InitializeTwiceWithTheSameRootsKeepsTheRouter)
    {
        ResourcesRouter::Initialize(StandardRoots());
        ResourcesRouter& first = ResourcesRouter::Instance();
        ResourcesRouter::Initialize(StandardRoots());
        // The same address shows that the second call did not replace the object, so references
        // taken earlier stay usable.
        EXPECT_EQ(&ResourcesRouter::Instance(), &first);
        EXPECT_EQ(Text(first.GetPath("brand.ini", Filter::FileSystem)), (m_files / "brand.ini").string());
    }

    // GoogleTest runs suites whose names end in "DeathTest" before the others. So the router that
    // the test above installs is not there yet, even when all tests share one process.
    TEST(ResourcesRouterDeathTest, InstanceBeforeInitializeIsFatal)
    {
        EXPECT_DEATH(ResourcesRouter::Instance(), FatalText("g_resourceRouterPtr"));
    }

    TEST(ResourcesRouterDeathTest, SecondInitializeWithOtherRootsIsFatal)
    {
        const std::string text = FatalText("0 && \"Second initialization of ResourcesRouter with different path set\"");
        // Both calls run in the child, so the parent stays without a router. The first child gives
        // the same roots in another order, the second a list that merely grows by one: either
        // counts as a different set.
        EXPECT_DEATH(
            {
                ResourcesRouter::Initialize({Utils::Path(":/brand"), Utils::Path(":/")});
                ResourcesRouter::Initialize({Utils::Path(":/"), Utils::Path(":/brand")});
            },
            text);
        EXPECT_DEATH(
            {
                ResourcesRouter::Initialize({Utils::Path(":/brand")});
                ResourcesRouter::Initialize({Utils::Path(":/brand"), Utils::Path(":/")});
            },
            text);
    }
}
