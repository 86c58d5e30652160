#include "ESS/Exception.h"

#include <typeinfo>

#include "Platform/ThreadId.h"
#include "Platform/TypeName.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Threads/ThreadNames.h"

namespace ESS
{
    BaseException::BaseException(std::wstring message, const CppLocation& location, boost::any payload)
        : m_location(location), m_message(std::move(message)), m_payload(std::move(payload))
    {
    }

    const char* BaseException::what() const noexcept
    {
        if (m_what.empty())
            m_what = Utils::WstringToUtf8(WhatMsg());
        return m_what.c_str();
    }

    std::wstring BaseException::WhatMsg() const
    {
        std::wstring s = L"Exception ";
        if (!m_message.empty())
            s += L"\n>>>\n" + m_message + L"\n<<<\n";

        const char* mangled = typeid(*this).name();
        std::string typeName = Platform::FormatTypeidName(mangled);
        if (typeName.empty())
            typeName = mangled;
        s += ToWide(typeName);

        s += L" in thread ";
        s += ToWide(CurrentThreadInfo());

        const std::string location = m_location.ToString();
        if (!location.empty())
            s += L" @ " + ToWide(location);

        const std::string& stack = Stack();
        if (!stack.empty())
            s += L"\n* Stack trace *\n" + ToWide(stack);
        return s;
    }

    std::string BaseException::Location() const
    {
        return m_location.ToString();
    }

    std::wstring BaseException::UserMsgAndLocation(bool locationOnNewLines) const
    {
        std::wstring s = L"\"" + m_message + L"\"";
        s += locationOnNewLines ? L"\n\n" : L" @ ";
        s += m_location.ToStringW();
        return s;
    }

    void BaseException::SetStackTrace(const std::string& stack)
    {
        m_frames = Platform::StackFrames();
        m_stack = stack;
        m_what.clear();
    }

    void BaseException::SetStackTrace(const Platform::StackFrames& frames)
    {
        m_frames = frames;
        m_stack.clear();
        m_what.clear();
    }

    const std::string& BaseException::Stack() const
    {
        if (!m_frames.Empty())
        {
            m_stack = m_frames.ToString();
            m_frames = Platform::StackFrames();
        }
        return m_stack;
    }

    std::string BaseException::GetStack(bool)
    {
        return Platform::GetStackTrace();
    }

    std::string CurrentThreadInfo()
    {
        const std::string id = Platform::ThreadUtils::ThreadIdToStr(Platform::GetCurrentThreadID());
        const std::string name = Utils::ThreadNames::InstancePtr()->CurrentThreadName();
        if (name.empty())
            return id;
        return name + " (" + id + ")";
    }

    std::wstring ToWide(const std::string& text)
    {
        return Utils::LocaleStringToUnicode(text);
    }
}
