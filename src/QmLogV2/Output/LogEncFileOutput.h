#pragma once

// The scrambled log file: the log file of a run outside debug mode. It gets
// the same records as the plain file (CSV rows), in the "LOGZ" format of
// LogScramble.h, so the text is not readable at a glance; DecryptLogFile
// (and the entries "LogDecr" and "LogDecrPath") turn it back into UTF-8 text.
// The key is fixed and the same for every file: this is obfuscation, not
// encryption, and secrets do not belong in log records.
//
// Naming, the stop on a failed write and its report, and threads: as for
// every log file (LogFileOutput.h). A new file holds just the eight header
// bytes; each record adds its UTF-8 text, CR and LF, scrambled and flushed.
//
// Fatal: no "UTF-8" text codec in Qt ("m_pCodec != 0").

#include <string>

#include "QmLogV2/Output/LogFileOutput.h"

namespace QmLogV2
{
    // A scrambled file for pathText, truncated when it exists. Throws
    // ESS::Exception "Can't open file <name>" when it cannot be opened (an
    // unnamed file included), "Bad header size" when the header could not
    // be written.
    LogFileOutputResult CreateLogEncFileOutput(const std::wstring& pathText, LogRoot& root);
}
