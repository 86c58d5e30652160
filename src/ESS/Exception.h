#pragma once

// The exception family of the system. Typed errors derive from ESS::Exception
// and are raised only through the functions of ESS/Raise.h, so each carries a
// stack trace and has been shown to the exception hooks.
//
// A raise keeps the trace as raw frames, and its text is made only when the
// trace or the description is first asked for: a parser that raises once per
// bad value must not pay a symbol lookup per frame for each. So Stack(),
// WhatMsg() and what() fill caches: one object is read by one thread at a
// time (a thrown exception belongs to the thread that catches it).

#include <exception>
#include <string>

#include <boost/any.hpp>

#include "ESS/CppLocation.h"
#include "Platform/TypeName.h"

namespace ESS
{
    class BaseException : public std::exception
    {
    public:
        BaseException(std::wstring message, const CppLocation& location, boost::any payload = boost::any());

        // UTF-8 form of WhatMsg(), built on first use and cached until the stack changes.
        const char* what() const noexcept override;

        // "Exception " [">>>" message "<<<"] type " in thread " thread [" @ " location] [stack].
        std::wstring WhatMsg() const;
        std::string Location() const;
        std::wstring UserMsgAndLocation(bool locationOnNewLines) const;

        // The trace as text, or as frames whose text is made when first asked for.
        void SetStackTrace(const std::string& stack);
        void SetStackTrace(const Platform::StackFrames& frames);
        static std::string GetStack(bool unused);

        const std::wstring& Message() const { return m_message; }
        const CppLocation& GetLocation() const { return m_location; }
        const boost::any& Payload() const { return m_payload; }
        // "<index> <symbolic line>\n" per frame, or the text set; empty for none.
        const std::string& Stack() const;

    private:
        CppLocation m_location;
        std::wstring m_message;
        boost::any m_payload;
        mutable Platform::StackFrames m_frames; // not yet made into m_stack
        mutable std::string m_stack;
        mutable std::string m_what;
    };

    // Base of every catchable, typed error.
    class Exception : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    // Thrown by a hook to let itself escape the hook chain in place of the
    // exception being processed.
    class HookRethrow : public Exception
    {
    public:
        using Exception::Exception;
    };

    // Thrown by a hook to skip the hooks after it.
    class BreakHookChain : public Exception
    {
    public:
        using Exception::Exception;
    };

    // An error with one extra value of type T, set by DoExceptionEx.
    template <class T>
    class BaseExceptionT : public Exception
    {
    public:
        using Exception::Exception;

        const T& Value() const { return m_value; }
        void SetValue(const T& value) { m_value = value; }

    private:
        T m_value{};
    };

    // A failed fatal assertion; built by DoAssert and never thrown.
    class Assertion : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    // Control reached the end of a function that must return from every branch.
    // Thrown directly: no stack trace, no hooks.
    class NoReturnException : public BaseException
    {
    public:
        explicit NoReturnException(const CppLocation& location = CppLocation())
            : BaseException(L"No return!", location)
        {
        }
    };

    // A failed self-test check.
    class TutException : public BaseException
    {
    public:
        using BaseException::BaseException;
    };

    // Marker interfaces an exception class may add; tested by dynamic type checks.
    class IExceptionTrait
    {
    public:
        virtual ~IExceptionTrait() = default;
    };
    class INoStackTrace : public IExceptionTrait
    {
    };
    class INonTraceable : public IExceptionTrait
    {
    };

    // The calling thread's registered name and " (id)", or the id alone.
    std::string CurrentThreadInfo();

    // Locale 8-bit text to wide text; bytes the locale cannot decode keep their value.
    std::wstring ToWide(const std::string& text);
}
