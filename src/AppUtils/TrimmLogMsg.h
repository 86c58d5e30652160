#pragma once

// Shortening of long log texts: the first head and the last tail characters
// are kept and the part between becomes the marker "\n<-Cut N symbols->\n".
// Characters are the string's own units; a QString cut never splits a UTF-16
// surrogate pair. A cut that would not make the text shorter leaves it whole.
// Stateless; any thread.
//
// Fatal: a parameter text that is not two parts around "/" ("sl.size() == 2"),
// or a part that is not an unsigned 32-bit decimal number ("headOk && tailOk").

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

class QString;

namespace AppUtils
{
    struct TrimmLogMsgParam
    {
        // "head/tail", for example "8800/200"; empty parts between slashes are dropped.
        explicit TrimmLogMsgParam(const std::string& text);
        // The same parse without the fatal ends: none for a malformed text.
        static boost::optional<TrimmLogMsgParam> Parse(const std::string& text);
        TrimmLogMsgParam(std::uint64_t head, std::uint64_t tail) : m_head(head), m_tail(tail) {}

        std::uint64_t m_head;
        std::uint64_t m_tail; // 0 keeps no tail
    };

    // out may be the same object as in. Instances: std::wstring, QString.
    template <class TString>
    void TrimmLogMsg(const TString& in, TString& out, const TrimmLogMsgParam& param);

    template <class TString>
    void TrimmLogMsg(TString& text, const TrimmLogMsgParam& param)
    {
        TrimmLogMsg(text, text, param);
    }
}
