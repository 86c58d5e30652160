#pragma once

// JSON spells a character beyond the BMP as two "\u" escapes holding its
// UTF-16 halves; decoded one by one they would arrive as two unpaired
// surrogates in our 32-bit wide strings. The deferred initialiser installed
// here puts a decoder into json_spirit::g_fixUtf16Hook that reads a whole run
// of two or more consecutive "\u" escapes as UTF-16 (an unpaired surrogate
// becomes U+FFFD). A single escape is left to the reader's own decoding. A
// run broken by an escape that cannot be read (too short, or no hex digit)
// comes out escape by escape, each unit as it is, as the reader would decode
// it, and the breaking escape is left to the reader; each of these escapes
// counts as one refusal. Refusals are only counted, never raised, so hostile
// text costs time in proportion to its length.
//
// Threads: installed once during the deferred initialisation, before other
// threads read JSON; afterwards any number of threads may use it. Nothing
// here is fatal for any input.

#include <string>

namespace Utils
{
    // "seq converted <runs decoded>, exceptions <escapes refused>".
    std::string GetJsonFixUtf16Stats();

    namespace detail
    {
        // The deferred initialiser itself; a second call changes nothing.
        void InstallJsonFixUtf16();
    }
}
