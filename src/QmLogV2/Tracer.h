#pragma once

// Tracing of source locations: a record that starts with the location
// ("@\"file:line in function\""), optionally written only the first time a
// location is reached (the root keeps the set), and scope tracing (a record
// on entering and on leaving a scope, tag LogTrace).
//
// The text forms test the level before the once-set; the Stream form asks the
// once-set first, so a once-trace reached while its level is off uses up its
// location. Trace texts are never formatted.
//
// Fatal: "pMsg != 0" (a null text). Any thread.

#include <string>

#include "ESS/CppLocation.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/Stream.h"

namespace QmLogV2
{
    class Tracer
    {
    public:
        static Stream Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag);
        static void Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag,
                          const char* pMsg);
        static void Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag,
                          const wchar_t* pMsg);

        static bool CheckTraceOnce(const ESS::CppLocation& location, bool once, const Log& log);
        // '@' and the location text in double quotes, "..\" and "../" steps removed.
        static std::string LocationToStr(const ESS::CppLocation& location);
    };

    class ScopeTracer
    {
    public:
        ScopeTracer(const Log& log, const ESS::CppLocation& location);
        ~ScopeTracer();

        ScopeTracer(const ScopeTracer&) = delete;
        ScopeTracer& operator=(const ScopeTracer&) = delete;

    private:
        struct Data
        {
            const Log& m_log;
            const std::string m_location;
        };

        const Data m_data;
    };
}
