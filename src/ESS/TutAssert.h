#pragma once

// The check of the built-in self-tests: a failed condition raises
// ESS::TutException whose message is the condition as written (wide) and
// whose location is the check's own, so the first failed check ends the test
// and its caller learns which one it was.
//
//     TUT_ASSERT(Split(result, text, delim, false) == 2);
//
// The condition may hold commas. A non-ASCII byte in the condition's text
// should be written as an escape: the message keeps the source spelling.

#include "ESS/Exception.h"
#include "ESS/Raise.h"

#define ESS_TUT_WIDEN_(text) L##text
#define ESS_TUT_WIDEN(text) ESS_TUT_WIDEN_(text)

#define TUT_ASSERT(...)                                                                                   \
    do                                                                                                    \
    {                                                                                                     \
        if (!(__VA_ARGS__))                                                                               \
            ::ESS::DoException<::ESS::TutException>(ESS_TUT_WIDEN(#__VA_ARGS__), ESS_LOCATION);          \
    } while (false)
