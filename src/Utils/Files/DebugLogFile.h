#pragma once

// The fallback debug log: where start-up code writes before logging exists.
//
// Lines go to "debug_log_<executable stem>.txt" in the temporary directory,
// UTF-8 with a byte-order mark when the file is new, appended and flushed one
// by one; withTime puts the local time stamp and ": " in front. The file is
// opened on the first write and only then (once per process); when that fails
// the log stays silent for good. The temporary directory is shared by all
// users, so the file is opened owner-only (no symbolic links, mode 0600, not
// another user's file).
//
// Once logging sets a redirect, every later line goes to it, the bare text
// without a time stamp, and the file is no longer written. A redirect cannot
// be removed; a later one replaces it.
//
// Threads: any thread may call Write and SetRedirect; one mutex serialises
// them, so lines in the file never interleave. The redirect is called after
// that mutex is released, because the fatal path writes here too and a failing
// redirect must not hold the lock into it; it must serialise its own lines
// (the log tree does) and must not write to the debug log itself.
//
// Fatal: an empty redirect ("fn"); the first write before Utils::ExeName::Init.
// Write never reports a failure to its caller.

#include <string>

#include <boost/function.hpp>

namespace Utils
{
    class DebugLogFile
    {
    public:
        using TLogFn = boost::function<void(const std::wstring&)>;

        static void Write(const std::wstring& text, bool withTime);
        // Each byte becomes one character of its unsigned value.
        static void Write(const std::string& text, bool withTime);

        static void SetRedirect(const TLogFn& fn);
    };
}
