#pragma once

// The exception family of the system. Typed errors derive from ESS::Exception
// and are raised only through the functions of ESS/Raise.h, so each carries a
// stack trace and has been shown to the exception hooks.
//
// A raise keeps the trace as raw frames, and its text is made only when the
// trace or the description is first asked for: a parser that raises once per
// bad value must not pay a symbol lookup per frame for each.
//
// Threads: the const members may be called on one object from any number of
// threads at once (one error held in a std::exception_ptr and rethrown on
// several), and a copy may be taken meanwhile. The first thread to ask for a
// text makes it and the others read that one, without a lock. The non-const
// members (SetStackTrace, assignment) need the object to themselves.

#include <atomic>
#include <exception>
#include <string>

#include <boost/any.hpp>

#include "ESS/CppLocation.h"
#include "Platform/TypeName.h"

namespace ESS
{
    namespace detail
    {
        // A text made once, on first use, by whichever reader asks first; any
        // thread reads it once made. Two readers may both make it: the first
        // stored is kept and the other is dropped, so every reader sees the
        // same text for the life of the object. A copy takes the text if it
        // was made, else makes its own when asked.
        class OnceText
        {
        public:
            OnceText() = default;
            OnceText(const OnceText& other);
            OnceText(OnceText&& other) noexcept;
            OnceText& operator=(const OnceText& other);
            OnceText& operator=(OnceText&& other) noexcept;
            ~OnceText();

            // The text, or null while none is made.
            const std::string* Get() const;
            // Keeps text unless one is kept already; returns the one kept.
            const std::string& Keep(std::string text) const;
            // Drops the text: the caller has the object to itself.
            void Clear();

        private:
            // Owned; set once from null by Keep (release), read with acquire.
            mutable std::atomic<const std::string*> m_text{nullptr};
        };
    }

    class BaseException : public std::exception
    {
    public:
        BaseException(std::wstring message, const CppLocation& location, boost::any payload = boost::any());

        // UTF-8 form of WhatMsg(), built on first use and cached until the
        // stack changes; its thread is the one that built it.
        const char* what() const noexcept override;

        // "Exception " [">>>" message "<<<"] type " in thread " thread [" @ " location] [stack],
        // thread being the calling one.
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
        Platform::StackFrames m_frames; // the trace m_stack is made of, unless set as text
        detail::OnceText m_stack;
        detail::OnceText m_what;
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
