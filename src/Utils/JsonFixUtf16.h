#pragma once

// JSON spells a character beyond the BMP as two "\u" escapes holding its
// UTF-16 halves; decoded one by one they would arrive as two unpaired
// surrogates in our 32-bit wide strings. The deferred initialiser installed
// here puts a decoder into json_spirit::g_fixUtf16Hook that reads a whole run
// of two or more consecutive "\u" escapes as UTF-16 (an unpaired surrogate
// becomes U+FFFD). A single escape, and any run it cannot read, is left to
// the reader's own decoding; such failures are only counted.
//
// Threads: installed once during the deferred initialisation, before other
// threads read JSON; afterwards any number of threads may use it. Nothing
// here is fatal for any input.

#include <string>

namespace Utils
{
    // "seq converted <runs decoded>, exceptions <runs refused>".
    std::string GetJsonFixUtf16Stats();

    namespace detail
    {
        // The deferred initialiser itself; a second call changes nothing.
        void InstallJsonFixUtf16();
    }
}
