#pragma once

// Brand-file fixtures: INI text parsed in memory, or written as bytes into a
// temporary directory for the whole configuration. Texts are Windows-1251
// bytes, as the brand file is.
//
// A death-test child runs its test again from the start; it takes over the
// directory that its parent names in the environment, so a child that dies
// leaves nothing behind.

#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Support/FatalText.h"
#include "Utils/IniFile.h"
#include "Utils/StringList.h"

namespace BrandTest
{
    // The lines written to the fallback debug log, narrowed byte by byte.
    ThreadSafeLog& DebugLogLines();

    // Parsed as the brand configuration parses its file.
    inline std::unique_ptr<Utils::QtIniFile> ParseIni(const std::string& bytes)
    {
        const char* const c_codePage = "Windows-1251";
        Utils::StringList lines(bytes.data(), static_cast<int>(bytes.size()), c_codePage);
        Utils::IniFileConfig config;
        config.m_sectionsAllowed = true;
        const Utils::QtIniFile::ConvertFunctor conv(c_codePage);
        Utils::IniFile::ContDataSrc<QStringList, Utils::QtIniFile::ConvertFunctor> src(lines, conv);
        auto file = std::make_unique<Utils::QtIniFile>();
        file->Load(src, config);
        return file;
    }

    // The message of the E that fn throws; a failure when it throws nothing.
    template <class E, class F> std::wstring ThrownMessage(F fn)
    {
        try
        {
            fn();
        }
        catch (const E& e)
        {
            return e.Message();
        }
        ADD_FAILURE() << "nothing thrown";
        return std::wstring();
    }

    // A language list of the given codes, the first the default.
    inline std::string Languages(std::initializer_list<const char*> codes)
    {
        std::string list;
        for (const char* code : codes)
        {
            if (!list.empty())
                list += ",";
            list +=
                std::string("{\"name\":\"N-") + code + "\",\"code\":\"" + code + "\",\"layout\":\"L-" + code + "\"}";
        }
        return "{\"languages\":[" + list + "],\"default\":\"" + *codes.begin() + "\"}";
    }

    class TempDirTest : public ::testing::Test
    {
    protected:
        TempDirTest()
        {
            const char* pInherited = ::getenv(c_envName);
            if (pInherited != nullptr && !GTEST_FLAG_GET(internal_run_death_test).empty())
            {
                m_dir = pInherited;
            }
            else
            {
                const char* pTmp = ::getenv("TMPDIR");
                std::string pattern = std::string(pTmp != nullptr && *pTmp != 0 ? pTmp : "/tmp") + "/brand-XXXXXX";
                if (const char* pMade = ::mkdtemp(&pattern[0]))
                    m_dir = pMade;
                ::setenv(c_envName, m_dir.c_str(), 1);
                m_owner = true;
            }
        }

        ~TempDirTest() override
        {
            if (!m_owner)
                return;
            ::unsetenv(c_envName);
            boost::system::error_code ec;
            boost::filesystem::remove_all(m_dir, ec);
        }

        // The bytes as they are; gives the file's path.
        std::wstring WriteFile(const std::string& bytes, const std::string& name = "brand.ini") const
        {
            const boost::filesystem::path path = m_dir / name;
            std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
            return path.wstring();
        }

        boost::filesystem::path m_dir;

    private:
        static constexpr const char* c_envName = "BRAND_TEST_DIR";
        bool m_owner = false;
    };
} // namespace BrandTest
