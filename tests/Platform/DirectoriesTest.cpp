/*
 * Checks the directory lookups against settings the tests control: environment variables, a
 * freshly made temporary directory, and the password database. Each test changes the process-wide
 * environment through a scoped object, so the next test starts from the state before it.
 */
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Directories.h"

namespace
{
    // Sets (or, with a null value, removes) one environment variable for the
    // scope and puts the previous state back.
    class ScopedEnv
    {
    public:
        ScopedEnv(const char* name, const char* value) : m_name(name)
        {
            const char* old = std::getenv(name);
            // Kept apart from the old text, because a variable set to an empty string must come
            // back as empty, not as unset.
            m_had = old != nullptr;
            // Copied before the change below: the pointer from getenv may go stale once setenv or
            // unsetenv runs.
            if (m_had)
                m_old = old;
            if (value != nullptr)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }

        ~ScopedEnv()
        {
            if (m_had)
                ::setenv(m_name.c_str(), m_old.c_str(), 1);
            else
                ::unsetenv(m_name.c_str());
        }

        ScopedEnv(const ScopedEnv&) = delete;
        ScopedEnv& operator=(const ScopedEnv&) = delete;

    private:
        std::string m_name;
        std::string m_old;
        bool m_had = false;
    };

    TEST(DirectoriesTest, RootAppDataDirectoryIsQtsGenericDataLocation)
    {
        const ScopedEnv xdg("XDG_DATA_HOME", "/tmp/ps-dirs-data");
        EXPECT_EQ("/tmp/ps-dirs-data", Platform::GetRootAppDataDirectory().string());
    }

    // A fresh directory, by its canonical path (Qt resolves links in the
    // temporary location and gives nothing for a missing one).
    class MadeDir
    {
    public:
        explicit MadeDir(const std::string& prefix)
        {
            // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
            // pattern then holds the real name.
            std::string pattern = testing::TempDir() + prefix + "XXXXXX";
            EXPECT_NE(nullptr, ::mkdtemp(pattern.data()));
            char* real = ::realpath(pattern.c_str(), nullptr);
            EXPECT_NE(nullptr, real);
            m_path = real != nullptr ? real : pattern;
            // realpath with a null buffer allocates with malloc, so the result is released with
            // free, which also accepts null.
            std::free(real);
        }

        // rmdir removes only an empty directory, so a test must leave nothing inside.
        ~MadeDir() { ::rmdir(m_path.c_str()); }

        MadeDir(const MadeDir&) = delete;
        MadeDir& operator=(const MadeDir&) = delete;

        const std::string& Path() const { return m_path; }

    private:
        std::string m_path;
    };

    TEST(DirectoriesTest, TempDirectoryIsQtsTempLocationInTheFileNameEncoding)
    {
        for (const char* prefix : {"ps_dirs_", "ps_dirs_\xc3\xa9t\xc3\xa9_"})
        {
            const MadeDir dir(prefix);
            // The added slash must not show up in the result. Declared after dir, so TMPDIR is
            // restored before the directory goes.
            const ScopedEnv tmp("TMPDIR", (dir.Path() + "/").c_str());
            EXPECT_EQ(dir.Path(), Platform::GetTempDirectory().string());
        }
    }

    TEST(DirectoriesTest, UserDirectoryIsHomeWhenSet)
    {
        const ScopedEnv home("HOME", "/home/ps-somebody");
        EXPECT_EQ("/home/ps-somebody", Platform::GetUserDirectory());
    }

    TEST(DirectoriesTest, UserDirectoryWithoutHomeIsThePasswordEntrysHome)
    {
        const passwd* entry = ::getpwuid(::getuid());
        ASSERT_NE(nullptr, entry) << "the test user needs a password entry";
        // Copied because the entry lives in static storage that a later password lookup may
        // overwrite.
        const std::string expected = entry->pw_dir;

        const ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(expected, Platform::GetUserDirectory());
    }
}
