/*
 * Shortens a text by replacing its middle with a marker that tells how many units went. The
 * algorithm is written once as a template and reaches the string only through the overloads of
 * Length, AlignCut and AssignCut, picked by string type. The kept lengths come from a parameter
 * text, parsed either with fatal checks or into an empty optional. Input and output may be one
 * object, so the whole-text paths copy only when they differ.
 */
#include "AppUtils/TrimmLogMsg.h"

#include <cwchar>
#include <vector>

#include <QString>

#include "ESS/Assert.h"
#include "Utils/Text/NumberText.h"
#include "Utils/Text/StringSplit.h"

namespace AppUtils
{
    namespace
    {
        std::size_t AlignCut(const std::wstring&, std::size_t pos)
        {
            return pos;
        }

        // Never cut between the halves of a surrogate pair.
        std::size_t AlignCut(const QString& text, std::size_t pos)
        {
            const auto n = static_cast<std::size_t>(text.size());
            // In well-formed text a low surrogate (0xDC00 under this mask) has its high half just
            // before the cut. Stepping right by one leaves the whole pair to the left of the cut.
            if ((pos != 0) && (pos + 1 < n) && ((text.at(static_cast<int>(pos)).unicode() & 0xFC00) == 0xDC00))
                return pos + 1;
            return pos;
        }

        std::size_t Length(const std::wstring& text)
        {
            return text.size();
        }

        std::size_t Length(const QString& text)
        {
            return static_cast<std::size_t>(text.size());
        }

        void AssignCut(std::wstring& out, const std::wstring& in, std::size_t head, const wchar_t* marker,
                       std::size_t tailPos)
        {
            if (&out == &in)
            {
                // In place the middle is replaced directly; the path below clears out first, which
                // would destroy the input here.
                out.replace(head, tailPos - head, marker);
                return;
            }
            out.clear();
            out.reserve(head + std::wcslen(marker) + (in.size() - tailPos));
            out.append(in, 0, head);
            out.append(marker);
            out.append(in, tailPos, std::wstring::npos);
        }

        void AssignCut(QString& out, const QString& in, std::size_t head, const wchar_t* marker,
                       std::size_t tailPos)
        {
            const QString mark = QString::fromWCharArray(marker);
            if (&out == &in)
            {
                out.replace(static_cast<int>(head), static_cast<int>(tailPos - head), mark);
                return;
            }
            out = in.left(static_cast<int>(head)) + mark + in.mid(static_cast<int>(tailPos));
        }
    }

    TrimmLogMsgParam::TrimmLogMsgParam(const std::string& text)
    {
        std::vector<std::string> sl;
        Utils::Split(sl, text, "/", false);
        ESS_ASSERT(sl.size() == 2);
        unsigned int head = 0;
        unsigned int tail = 0;
        const bool headOk = Utils::StringToInt(sl[0], head, false);
        const bool tailOk = Utils::StringToInt(sl[1], tail, false);
        ESS_ASSERT(headOk && tailOk);
        m_head = head;
        m_tail = tail;
    }

    boost::optional<TrimmLogMsgParam> TrimmLogMsgParam::Parse(const std::string& text)
    {
        std::vector<std::string> sl;
        Utils::Split(sl, text, "/", false);
        unsigned int head = 0;
        unsigned int tail = 0;
        // The size is tested first, so sl[0] and sl[1] are read only when both exist.
        if (sl.size() != 2 || !Utils::StringToInt(sl[0], head, false) || !Utils::StringToInt(sl[1], tail, false))
            return boost::none;
        return TrimmLogMsgParam(head, tail);
    }

    template <class TString>
    void TrimmLogMsg(const TString& in, TString& out, const TrimmLogMsgParam& param)
    {
        const std::size_t n = Length(in);
        // Past this test the tail is shorter than the text, so n - m_tail cannot go below zero.
        // Parsed parts fit 32 bits, so their sum cannot wrap.
        if (param.m_head + param.m_tail >= n)
        {
            if (&out != &in)
                out = in;
            return;
        }
        // For 10000 units and "8800/200", a is 8800 and c is 9800, so 1000 units go. Alignment
        // moves a by at most one and c starts at least one above the unaligned a, so c - a is
        // never negative.
        const std::size_t a = AlignCut(in, param.m_head);
        const std::size_t c = (param.m_tail != 0) ? AlignCut(in, n - param.m_tail) : n;
        wchar_t marker[128];
        // A two-digit count makes a marker of 20 characters: a cut of 20 units is then skipped and
        // one of 21 is done.
        std::swprintf(marker, 128, L"\n<-Cut %zu symbols->\n", c - a);
        if (std::wcslen(marker) < c - a)
            AssignCut(out, in, a, marker, c);
        else if (&out != &in)
            out = in;
    }

    // The template body is visible only here, so each string type in use needs its instantiation.
    template void TrimmLogMsg<std::wstring>(const std::wstring&, std::wstring&, const TrimmLogMsgParam&);
    template void TrimmLogMsg<QString>(const QString&, QString&, const TrimmLogMsgParam&);
}
