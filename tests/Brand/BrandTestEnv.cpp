#include <gtest/gtest.h>

#include "Brand/BrandTestFiles.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Formats/JsonFixUtf16.h"

namespace BrandTest
{
    ThreadSafeLog& DebugLogLines()
    {
        static auto* const pLog = new ThreadSafeLog();
        return *pLog;
    }

    namespace
    {
        // The JSON "\u" fix as the start-up installs it, and the fallback
        // debug log caught in memory instead of a file in /tmp.
        class BrandTestEnv : public testing::Environment
        {
        public:
            void SetUp() override
            {
                Utils::detail::InstallJsonFixUtf16();
                Utils::DebugLogFile::SetRedirect([](const std::wstring& line)
                                                 { DebugLogLines().Add(std::string(line.begin(), line.end())); });
            }
        };

        const auto* const g_env = testing::AddGlobalTestEnvironment(new BrandTestEnv());
    } // namespace
} // namespace BrandTest
