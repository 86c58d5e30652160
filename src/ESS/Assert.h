#pragma once

// The one fatal path. A broken invariant calls ESS::DoAssert with the tested
// condition's source text; it never returns unless the host process survives
// SIGTERM, and the sites abort in that case.

#include <cstdlib>
#include <string>

#include "ESS/CppLocation.h"
#include "ESS/Exception.h"

namespace ESS
{
    // Builds an ESS::Assertion with a stack trace, shows it to the exception
    // hooks (when runHooks), and ends the process through Platform::ExitWithMessage.
    // Returns true only if the process survived its termination signal. An
    // ESS::HookRethrow thrown by a hook leaves here instead, and nothing exits.
    bool DoAssert(const std::wstring& message, const CppLocation& location, bool runHooks);
}

// Fatal unless cond holds; the message is the condition as written.
#define ESS_ASSERT(cond)                                                                   \
    do                                                                                     \
    {                                                                                      \
        if (!(cond))                                                                       \
        {                                                                                  \
            ::ESS::DoAssert(::ESS::ToWide(#cond), ESS_LOCATION, true);                     \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)

// Unconditionally fatal with a narrow message.
#define ESS_HALT(narrowMessage)                                                            \
    do                                                                                     \
    {                                                                                      \
        ::ESS::DoAssert(::ESS::ToWide(narrowMessage), ESS_LOCATION, true);                 \
        std::abort();                                                                      \
    } while (false)

// A call through an empty function is fatal, as boost::bad_function_call would be.
#define ESS_ASSERT_CALLABLE(fn)                                                            \
    do                                                                                     \
    {                                                                                      \
        if ((fn).empty())                                                                  \
        {                                                                                  \
            ::ESS::DoAssert(L"boost::bad_function_call", ESS_LOCATION, true);              \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)
