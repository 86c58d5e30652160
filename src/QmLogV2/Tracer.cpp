/*
 * Puts a quoted source location in front of the caller's text and hands the result to the log
 * under the caller's tag. The three Trace forms all ask CheckTraceOnce first, and LocationToStr
 * makes the prefix both for them and for ScopeTracer, which writes one record when constructed and
 * one when destroyed.
 */
#include "QmLogV2/Tracer.h"

#include <boost/algorithm/string/erase.hpp>

#include "ESS/Assert.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/StringToWString.h"

namespace QmLogV2
{
    Stream Tracer::Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag)
    {
        // A refused trace must still return a Stream, so it gets one built on an empty PutFn and
        // log.Output is not called.
        if (!CheckTraceOnce(location, once, log))
            return Stream(Stream::PutFn());
        Stream stream = log.Output(tag);
        stream << LocationToStr(location) << " ";
        return stream;
    }

    void Tracer::Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag, const char* pMsg)
    {
        ESS_ASSERT(pMsg != 0);
        if (!log.Active(tag.Level()) || !CheckTraceOnce(location, once, log))
            return;
        const std::string text = LocationToStr(location) + " " + pMsg;
        log.Add(tag, text.c_str());
    }

    void Tracer::Trace(const ESS::CppLocation& location, bool once, const Log& log, const Tag& tag,
                       const wchar_t* pMsg)
    {
        ESS_ASSERT(pMsg != 0);
        if (!log.Active(tag.Level()) || !CheckTraceOnce(location, once, log))
            return;
        const std::wstring text = StringToWString(LocationToStr(location) + " ") + pMsg;
        log.Add(tag, text.c_str());
    }

    bool Tracer::CheckTraceOnce(const ESS::CppLocation& location, bool once, const Log& log)
    {
        // Without once, the root's set is neither asked nor changed.
        if (!once)
            return true;
        return log.GetImpl().Root().CheckTraceOnce(location, log);
    }

    std::string Tracer::LocationToStr(const ESS::CppLocation& location)
    {
        std::string text = location.ToString();
        // Steps are erased wherever they occur: "..\..\src\a.cpp" becomes "src\a.cpp".
        boost::algorithm::erase_all(text, "..\\");
        boost::algorithm::erase_all(text, "../");
        return "@\"" + text + "\"";
    }

    // m_data keeps a reference to log, so the Log must outlive this object.
    ScopeTracer::ScopeTracer(const Log& log, const ESS::CppLocation& location)
        : m_data{log, Tracer::LocationToStr(location)}
    {
        m_data.m_log.Add(g_logTrace, "scope> {}", m_data.m_location);
    }

    ScopeTracer::~ScopeTracer()
    {
        m_data.m_log.Add(g_logTrace, "scope< {}", m_data.m_location);
    }
}
