/*
 * Holds an exception as text and formats it for a report. The constructors fill type and message;
 * ToString joins them with context and stack where these are set, leaving empty parts out.
 */
#include "Utils/App/ExceptionInfo.h"

#include <typeinfo>

#include "ESS/Exception.h"
#include "Platform/TypeName.h"
#include "Utils/Text/StringConv.h"

namespace Utils
{
    // typeid on the reference gives the object's dynamic type, not std::exception.
    ExceptionInfo::ExceptionInfo(const std::exception& e) : type(typeid(e).name())
    {
        if (const auto* ess = dynamic_cast<const ESS::BaseException*>(&e))
            message = ess->WhatMsg();
        else
            message = ESS::ToWide(e.what());
    }

    ExceptionInfo::ExceptionInfo(std::string typeName, const std::wstring& messageText)
        : type(std::move(typeName)), message(messageText)
    {
    }

    std::wstring ExceptionInfo::ToString() const
    {
        std::wstring s;
        if (!context.empty())
            s += context + L"; ";
        // One of the two is enough: a message "x" without a type gives "Exception type [no type
        // information] info 'x'".
        if (!type.empty() || !message.empty())
        {
            s += L"Exception type ";
            s += type.empty() ? std::wstring(L"[no type information]")
                              : L"'" + WidenBytes(Platform::FormatTypeidName(type.c_str())) + L"'";
            s += L" info ";
            s += message.empty() ? std::wstring(L"[no info]") : L"'" + message + L"'";
        }
        if (!stack.empty())
            s += L"\n * stack trace * \n" + WidenBytes(stack);
        return s;
    }
}
