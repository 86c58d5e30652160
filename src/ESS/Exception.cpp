/*
 * Implements the base of the exception family and the lazily made texts it caches. A raise stores
 * a message, a location and raw frames; Stack turns the frames into text on first request, and
 * what() builds on WhatMsg, which in turn asks for Stack. Both results sit in OnceText objects,
 * which readers fill without a lock and which the setters empty when the trace changes.
 */
#include "ESS/Exception.h"

#include <typeinfo>

#include "Platform/ThreadId.h"
#include "Platform/TypeName.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Threads/ThreadNames.h"

namespace ESS
{
    namespace detail
    {
        // Copies the string itself, since each object deletes its own. Get's acquire makes the
        // characters written by another thread visible before they are read here.
        OnceText::OnceText(const OnceText& other)
        {
            if (const std::string* text = other.Get())
                m_text.store(new std::string(*text), std::memory_order_relaxed);
        }

        // The non-const members have this object to themselves, so whoever
        // handed it over ordered them after every reader: relaxed is enough
        // for its own pointer. A move has its source to itself as well.

        OnceText::OnceText(OnceText&& other) noexcept : m_text(other.m_text.load(std::memory_order_relaxed))
        {
            other.m_text.store(nullptr, std::memory_order_relaxed);
        }

        OnceText& OnceText::operator=(const OnceText& other)
        {
            if (this != &other)
            {
                const std::string* text = other.Get();
                Clear();
                if (text != nullptr)
                    m_text.store(new std::string(*text), std::memory_order_relaxed);
            }
            return *this;
        }

        OnceText& OnceText::operator=(OnceText&& other) noexcept
        {
            if (this != &other)
            {
                // The old text must be freed before its pointer is overwritten, and the source
                // nulled afterwards, or both destructors would delete one string.
                Clear();
                m_text.store(other.m_text.load(std::memory_order_relaxed), std::memory_order_relaxed);
                other.m_text.store(nullptr, std::memory_order_relaxed);
            }
            return *this;
        }

        OnceText::~OnceText()
        {
            delete m_text.load(std::memory_order_relaxed);
        }

        const std::string* OnceText::Get() const
        {
            return m_text.load(std::memory_order_acquire);
        }

        const std::string& OnceText::Keep(std::string text) const
        {
            const std::string* made = new std::string(std::move(text));
            // Null is the expected value. If the exchange fails, it writes the winner's pointer
            // into kept, which is why kept can be dereferenced below. The release half publishes
            // the finished string to readers that load with acquire.
            const std::string* kept = nullptr;
            if (m_text.compare_exchange_strong(kept, made, std::memory_order_acq_rel, std::memory_order_acquire))
                return *made;
            delete made; // another reader's text came first
            return *kept;
        }

        void OnceText::Clear()
        {
            if (const std::string* text = m_text.load(std::memory_order_relaxed))
            {
                m_text.store(nullptr, std::memory_order_relaxed);
                delete text;
            }
        }
    }

    BaseException::BaseException(std::wstring message, const CppLocation& location, boost::any payload)
        : m_location(location), m_message(std::move(message)), m_payload(std::move(payload))
    {
    }

    const char* BaseException::what() const noexcept
    {
        // The returned pointer belongs to m_what, so it lasts only until the stack is set again,
        // or the object is assigned to or destroyed.
        if (const std::string* text = m_what.Get())
            return text->c_str();
        return m_what.Keep(Utils::WstringToUtf8(WhatMsg())).c_str();
    }

    std::wstring BaseException::WhatMsg() const
    {
        // With message "x" the text starts "Exception ", then ">>>", "x" and "<<<" on lines of
        // their own, then the type name; without a message the type name follows directly.
        std::wstring s = L"Exception ";
        if (!m_message.empty())
            s += L"\n>>>\n" + m_message + L"\n<<<\n";

        // The class is polymorphic, so typeid yields the dynamic type: a derived error is reported
        // under its own name. The raw name is used if formatting gives nothing.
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
        // The frames are dropped so that they cannot stand beside an unrelated text. Clear must
        // come before Keep, which would otherwise retain the old text. An empty string is kept
        // too, and Stack then returns it as it is.
        m_frames = Platform::StackFrames();
        m_stack.Clear();
        m_stack.Keep(stack);
        m_what.Clear();
    }

    void BaseException::SetStackTrace(const Platform::StackFrames& frames)
    {
        m_frames = frames;
        m_stack.Clear();
        // The cached description embeds the old trace, so it has to go as well; the next what()
        // rebuilds it.
        m_what.Clear();
    }

    const std::string& BaseException::Stack() const
    {
        if (const std::string* text = m_stack.Get())
            return *text;
        if (m_frames.Empty())
        {
            // A reference is returned, so the empty result needs an object that outlives the call.
            static const std::string c_none;
            return c_none;
        }
        return m_stack.Keep(m_frames.ToString());
    }

    std::string BaseException::GetStack(bool)
    {
        return Platform::GetStackTrace();
    }

    std::string CurrentThreadInfo()
    {
        const std::string id = Platform::ThreadUtils::ThreadIdToStr(Platform::GetCurrentThreadID());
        const std::string name = Utils::ThreadNames::InstancePtr()->CurrentThreadName();
        // A thread named "worker" with id 17 gives "worker (17)"; an unnamed one gives "17".
        if (name.empty())
            return id;
        return name + " (" + id + ")";
    }

    std::wstring ToWide(const std::string& text)
    {
        return Utils::LocaleStringToUnicode(text);
    }
}
