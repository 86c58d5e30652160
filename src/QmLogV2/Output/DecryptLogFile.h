#pragma once

// Decoding scrambled log files ("LOGZ", see LogScramble.h) back into UTF-8
// text: the byte order mark, then every record followed by CR LF.
//
// The named application entries (keep-console):
//   "LogDecr <file>"       writes <dir>/<stem>_dc.log beside the file;
//   "LogDecrPath <dir>"    does that for every "*.log" file directly in dir
//                          (by name order), except the "*_dc.log" outputs,
//                          and stops at the first file that fails.
// They print their results on standard output and exit with 0 on success,
// -1 for a wrong argument count, 1 when a file could not be decoded.
//
// Stateless; any thread. Nothing here is fatal.

#include <string>

#include <boost/filesystem/path.hpp>

#include "Utils/App/AppEntry.h"
#include "Utils/App/ArgStringList.h"

namespace QmLogV2
{
    // Empty on success, else the error text ("Can't open input file",
    // "Bad size", "Bad header", "Bad version", "Can't open output file",
    // "Output file is the input file", "Can't write BOM to output file",
    // "Error read block", "Error write block"). Reads the input to its end,
    // so a pipe works too.
    //
    // The output is written to a new file (mode 0600) beside it and renamed
    // into place when decoding ends; after a read or write failure it holds
    // what was decoded until then. A link under the output's name is
    // replaced, never written through; a FIFO, device, directory or the input
    // itself there is refused, and then nothing is written.
    std::string DecryptLogFile(const boost::filesystem::path& input, const boost::filesystem::path& output);

    // The decoder's output for input: its directory, stem and "_dc.log".
    boost::filesystem::path DecodedLogName(const boost::filesystem::path& input);

    int LogDecr(const Utils::ArgStringList& args);
    int LogDecrPath(const Utils::ArgStringList& args);

    extern Utils::AppEntryItem g_entry;
    extern Utils::AppEntryItem g_entryPath;
}
