/*
 * Collects pieces of text in a shared wide stream and hands the whole to a put function when the
 * body dies. The operators convert their argument only when a body exists, so an empty Stream
 * costs no conversion.
 */
#include "QmLogV2/Stream.h"

#include <QString>
#include <boost/format.hpp>

#include "ESS/Assert.h"
#include "QmLogV2/StringToWString.h"

namespace QmLogV2
{
    namespace
    {
        class FnBody : public Stream::Body
        {
        public:
            explicit FnBody(const Stream::PutFn& fn) : m_fn(fn) { ESS_ASSERT(fn); }

            // Destructors are noexcept: a throwing put function ends the process.
            ~FnBody() override { m_fn(m_text.str()); }

        private:
            const Stream::PutFn m_fn;
        };
    }

    Stream::Stream(const PutFn& fn)
    {
        // Without a function m_body stays null, which keeps FnBody's assertion from firing here.
        if (fn)
            m_body = std::make_shared<FnBody>(fn);
    }

    Stream& Stream::operator<<(const char* p)
    {
        ESS_ASSERT(p != 0);
        if (m_body)
            m_body->m_text << StringToWString(p);
        return *this;
    }

    Stream& Stream::operator<<(const std::string& text)
    {
        if (m_body)
            m_body->m_text << StringToWString(text);
        return *this;
    }

    Stream& Stream::operator<<(const QString& text)
    {
        if (m_body)
            m_body->m_text << text.toStdWString();
        return *this;
    }

    Stream& Stream::operator<<(const boost::basic_format<wchar_t>& format)
    {
        // With Boost's default settings str() throws while arguments are missing; an empty Stream
        // never calls it.
        if (m_body)
            m_body->m_text << format.str();
        return *this;
    }
}
