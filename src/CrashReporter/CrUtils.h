#pragma once

// Helpers of the crash reporter: naming report files, the per-build reports
// folder and the reporter's own fatal end.
//
// Report names are "crash-yymmdd-HHMMSS.crash" in local time; when that name
// is taken, "-1", "-2", ... go before ".crash".
//
// Stateless; any thread. Halt (and so a failed Assert) ends the process; it
// needs Utils::ExeName to be initialised, as the fallback debug log does.

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>

namespace CrashReporter
{
    namespace CrUtils
    {
        // Tries to take a candidate name; false moves on to the next one.
        using TClaimFn = boost::function<bool(const boost::filesystem::path&)>;

        // Makes sure the folder exists (Assert otherwise), then returns the
        // first report name of the current second that claim takes. Without
        // claim a name is taken when it is free (NameIsFree); a caller that
        // creates the file should claim by creating it exclusively, so no
        // other process slips in between.
        boost::filesystem::path AllocateReportName(const boost::filesystem::path& folder,
                                                   const TClaimFn& claim = TClaimFn());

        // Nothing is under the name, not even a dangling symbolic link (a
        // report must never be written through a link planted in the folder).
        bool NameIsFree(const boost::filesystem::path& path);

        // path / the build's development version ("24.3.0.47527").
        boost::filesystem::path GetVersionedPath(const boost::filesystem::path& path);

        // "CrashReporter halt\n" message [\n stack] to stderr and, with a time
        // stamp, to the fallback debug log; then SIGTERM. Returns only if the
        // process survives the signal.
        void Halt(const std::string& message);

        // Halt with "Assertion" [": " message] unless condition holds.
        void Assert(bool condition, const std::string& message);
    }
}
