#pragma once

// Brand-file fixtures: INI text parsed in memory, or written as bytes into a
// temporary directory for the whole configuration. Texts are Windows-1251
// bytes, as the brand file is.
//
// A death-test child runs its test again from the start; it takes over the
// directory that its parent names in the environment, so a child that dies
// leaves nothing behind.

#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Support/ChildScratchDir.h"
#include "Support/FatalText.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Formats/StringList.h"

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

    // The message of the ESS::Exception that loading a T from the INI text
    // throws; a failure when it throws nothing.
    template <class T> std::wstring LoadFailure(const std::string& text)
    {
        const auto file = ParseIni(text);
        T record;
        return ThrownMessage<ESS::Exception>([&] { record.Load(*file); });
    }

    // Named narrow fields of a record, so that a test compares the whole
    // record at once and a mix-up of two fields shows.
    template <class R>
    std::map<std::string, std::string> NarrowFields(
        const R& record, std::initializer_list<std::pair<const char*, std::string R::*>> fields)
    {
        std::map<std::string, std::string> res;
        for (const auto& field : fields)
            res[field.first] = record.*field.second;
        return res;
    }

    class TempDirTest : public ::testing::Test
    {
    protected:
        // The bytes as they are; gives the file's path.
        std::wstring WriteFile(const std::string& bytes, const std::string& name = "brand.ini") const
        {
            const boost::filesystem::path path = m_dir / name;
            std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
            return path.wstring();
        }

    private:
        ChildScratchDir m_scratch{"BRAND_TEST_DIR", "brand"};

    protected:
        const boost::filesystem::path m_dir{m_scratch.Path().string()};
    };
} // namespace BrandTest
