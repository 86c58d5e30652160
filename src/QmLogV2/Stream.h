#pragma once

// A record built with "<<": the text collected through any copy of one Stream
// becomes one record when the last copy is destroyed (on that thread). A
// Stream taken for a disabled tag is empty: every "<<" and its destruction do
// nothing. Copies share one body without a lock: one thread fills it.
//
// Fatal: "p != 0" (a null C string, on an empty Stream too), "fn" (a body
// without put function). An exception from the put function in the
// destructor ends the process.

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <boost/format/format_fwd.hpp>

class QString;

namespace QmLogV2
{
    class Log;

    class Stream
    {
    public:
        using PutFn = std::function<void(const std::wstring&)>;

        // Shared by the copies of one Stream; the destructor of a concrete
        // body (run when the last copy goes) writes the collected text.
        class Body
        {
        public:
            Body() = default;
            Body(const Body&) = delete;
            Body& operator=(const Body&) = delete;
            virtual ~Body() = default;

            std::wostringstream m_text;
        };

        // Empty when fn is empty.
        explicit Stream(const PutFn& fn);
        Stream(const Stream&) = default;
        Stream(Stream&&) = default;
        Stream& operator=(const Stream&) = delete;
        Stream& operator=(Stream&&) = delete;
        ~Stream() = default;

        bool Empty() const { return !m_body; }

        Stream& operator<<(const char* p);
        Stream& operator<<(const std::string& text);
        Stream& operator<<(const QString& text);
        Stream& operator<<(const boost::basic_format<wchar_t>& format);

        // Anything a wide output stream takes, with its default formatting.
        template <class T>
        Stream& operator<<(const T& value)
        {
            if (m_body)
                m_body->m_text << value;
            return *this;
        }

    private:
        friend class Log;

        // The Stream of a node's Output.
        explicit Stream(std::shared_ptr<Body> body) : m_body(std::move(body)) {}

        std::shared_ptr<Body> m_body;
    };
}
