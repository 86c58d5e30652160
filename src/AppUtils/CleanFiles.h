#pragma once

// Keeps a folder of accumulating files (log files, crash reports) within a
// count and a size budget: the files below the folder whose names pass the
// mask and the skip pattern are ordered newest first, the newest are kept up
// to the count and then up to the budget, and the rest are removed.
//
//     AppUtils::CleanFilesData data;
//     data.DirPath = paths.ReportPath();
//     data.RemainFilesCnt = 16;
//     data.MaxFilesSizeMb = 20;
//     const std::int32_t removed = AppUtils::CleanFiles(data, paths);
//
// Only a folder that, canonical, lies inside one of the canonical allowed
// roots (the application's data and crash-report folders) is cleaned. The
// walk never follows a symbolic link: a link is a candidate as itself and a
// linked directory is never entered.
//
// Every step is a record of the root log node: progress with the tag
// "CleanFiles" (user level), problems as warnings. Nothing is thrown: a
// missing, outside or invalid folder gives -1, a file that vanished or cannot
// be removed is reported and passed over, and a listing that fails midway
// ends the run with the count removed so far.
//
// Threads: any thread; no state is kept between calls.

#include <cstdint>
#include <string>
#include <vector>

#include <QRegExp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

namespace AppUtils
{
    class AppPaths;

    struct CleanFilesData
    {
        boost::filesystem::path DirPath;
        // Files to keep; 0: no count limit.
        std::uint32_t RemainFilesCnt = 0;
        // Size budget in units of 1,048,576 bytes; 0: no size limit.
        std::uint32_t MaxFilesSizeMb = 0;
        // Searched anywhere in a name: a candidate must contain a match of
        // the mask (empty: every name) and none of the skip pattern (empty:
        // nothing skipped).
        QRegExp RxFileMask;
        QRegExp RxFileSkip;

        // A folder is named and each pattern is empty or valid.
        bool IsValid() const;

        // "DirPath: ...\nRemainFilesCnt: <n or all>\nMaxFilesSizeMb: <n or no
        // limit>\nRxFileMask: ...\nRxFileSkip: ..."
        std::wstring ToString() const;
    };

    // From one JSON object: "path" (string), "max_cnt", "max_size_mb"
    // (unsigned numbers; absent 0, beyond 32 bits the largest 32-bit value),
    // "regexp_mask", "regexp_skip" (case-insensitive patterns; absent empty).
    // Nothing for empty text or text that is no JSON; nothing and a warning
    // for JSON without "path" or with a member of the wrong kind.
    boost::optional<CleanFilesData> CleanFilesDataFromJson(const std::wstring& text);

    // The number of files (and empty directories) removed; -1 when the data
    // are invalid or the folder is missing, no directory or outside
    // allowedRoots.
    std::int32_t CleanFiles(const CleanFilesData& data, const std::vector<boost::filesystem::path>& allowedRoots);

    // Cleans within the application's data and crash-report folders.
    std::int32_t CleanFiles(const CleanFilesData& data, const AppPaths& paths);

    // Whole names of the files that the log file output makes for a LogToFile
    // value: for a folder "log_<yyMMdd>_<hhmmss>_pid<digits>[(<n>)].log", for
    // a file name (its last part has a dot) that name and "_pid<digits>".
    QRegExp MakeLogFileNameRegexp(const std::wstring& logToFile);
}
