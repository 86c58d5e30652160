#pragma once

// The raising functions. Each builds the exception, attaches a stack trace,
// runs the exception hooks and throws a copy as its own type. A hook that
// throws ESS::HookRethrow makes that exception leave instead.

#include <string>

#include <boost/any.hpp>

#include "ESS/CppLocation.h"
#include "ESS/Exception.h"
#include "ESS/ExceptionHooks.h"

namespace ESS
{
    namespace detail
    {
        template <class T>
        [[noreturn]] void Raise(T& e)
        {
            SetExceptionStackTrace(e);
            ProcessHook(&e);
            throw e;
        }
    }

    template <class T>
    [[noreturn]] bool DoException(const std::wstring& message, const CppLocation& location)
    {
        T e(message, location, boost::any());
        detail::Raise(e);
    }

    template <class T>
    [[noreturn]] bool DoExceptionPayload(const CppLocation& location, const std::wstring& message,
                                         const boost::any& payload)
    {
        T e(message, location, payload);
        detail::Raise(e);
    }

    template <class T, class V>
    [[noreturn]] bool DoExceptionEx(const std::wstring& message, const CppLocation& location, const V& value)
    {
        T e(message, location, boost::any());
        e.SetValue(value);
        detail::Raise(e);
    }

    template <class T>
    [[noreturn]] bool RaiseException(const T& exception)
    {
        T e(exception);
        detail::Raise(e);
    }
}

#define ESS_THROW(Type, wideMessage) ::ESS::DoException<Type>((wideMessage), ESS_LOCATION)
#define ESS_THROW_PAYLOAD(Type, wideMessage, payload) \
    ::ESS::DoExceptionPayload<Type>(ESS_LOCATION, (wideMessage), (payload))
