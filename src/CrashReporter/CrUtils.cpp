/*
 * Finds a path for a new report by trying numbered names until one is claimed, and ends the
 * process when the reporter itself fails. A failed Assert runs through Halt, so both leave the
 * same trace before the abort.
 */
#include "CrashReporter/CrUtils.h"

#include <iostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "AppUtils/AppBuildInfo.h"
#include "ESS/AssertElse.h"
#include "Platform/Exit.h"
#include "Platform/TypeName.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Files/FileSystem.h"
#include "Utils/Text/NumberText.h"
#include "Utils/Time/PtimeFormatter.h"

namespace fs = boost::filesystem;

namespace CrashReporter
{
    bool CrUtils::NameIsFree(const fs::path& path)
    {
        boost::system::error_code ec;
        // symlink_status looks at the link itself, not its target, which is why a dangling link
        // counts as taken. Errors land in ec instead of being thrown.
        return !fs::exists(fs::symlink_status(path, ec));
    }

    fs::path CrUtils::AllocateReportName(const fs::path& folder, const TClaimFn& claim)
    {
        Assert(Utils::CheckAndCreatePath(folder), "");

        // The stamp is made once, before the loop, so candidates differ only in their suffix even
        // if the second changes meanwhile.
        const std::string stamp =
            Utils::PosixDtFormat(std::string("%y%m%d-%H%M%S"), boost::posix_time::second_clock::local_time());
        const std::string base = (folder / ("crash-" + stamp)).string();
        // There is no upper limit: the loop ends when a name is taken or when claim throws, so a
        // claim must not answer false for a lasting failure.
        for (int i = 0;; ++i)
        {
            const fs::path candidate(base + (i > 0 ? "-" + Utils::IntToString(i, 0) : std::string()) + ".crash");
            if (claim.empty() ? NameIsFree(candidate) : claim(candidate))
                return candidate;
        }
    }

    fs::path CrUtils::GetVersionedPath(const fs::path& path)
    {
        return path / AppUtils::AppBuildInfo().DevVersion();
    }

    void CrUtils::Halt(const std::string& message)
    {
        std::string text = "CrashReporter halt\n" + message;
        const std::string stack = Platform::GetStackTrace();
        if (!stack.empty())
            text += "\n" + stack;

        std::cerr << text << std::endl;
        Utils::DebugLogFile::Write(text, true);
        Platform::AppAbort(ESS::AssertElse::ToStr(message));
    }

    void CrUtils::Assert(bool condition, const std::string& message)
    {
        if (!condition)
            Halt(message.empty() ? std::string("Assertion") : "Assertion: " + message);
    }
}
