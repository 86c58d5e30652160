#pragma once

// Cutting text into pieces at a delimiter. The delimiter is matched as a whole
// string, left to right, never overlapping; the pieces are what lies before,
// between and after the matches, so n matches give n + 1 pieces (an empty text
// gives one empty piece). Stateless; any thread.
//
// Fatal: an empty delimiter for Split ("!delim.empty()").

#include <cstddef>
#include <memory>
#include <string>

#include "ESS/Assert.h"
#include "Utils/Memory/ManagedList.h"

namespace Utils
{
    namespace details
    {
        // Keeps a parameter out of template argument deduction.
        template <class T>
        struct Identity
        {
            using Type = T;
        };

        // Calls onPiece for each piece in order. An empty delimiter never
        // matches: the whole text is the one piece.
        template <class TString, class TFn>
        void ForEachPiece(const TString& text, const TString& delim, TFn onPiece)
        {
            typename TString::size_type start = 0;
            if (!delim.empty())
            {
                for (auto pos = text.find(delim, start); pos != TString::npos; pos = text.find(delim, start))
                {
                    onPiece(text.substr(start, pos - start));
                    start = pos + delim.size();
                }
            }
            onPiece(text.substr(start));
        }
    }

    // Appends the pieces to out without clearing it; empty pieces only with
    // keepEmpty. Returns out's size afterwards, earlier elements included.
    template <class TCont, class TString = typename TCont::value_type>
    std::size_t Split(TCont& out, const typename details::Identity<TString>::Type& text,
                      const typename details::Identity<TString>::Type& delim, bool keepEmpty)
    {
        ESS_ASSERT(!delim.empty());
        details::ForEachPiece(text, delim, [&](const TString& piece) {
            if (keepEmpty || !piece.empty())
                out.push_back(piece);
        });
        return out.size();
    }

    // Replaces out's content by the pieces, each a new text owned by out; empty
    // pieces are dropped with skipEmpty (the opposite sense of Split's flag).
    // An empty delimiter gives the whole text as the one piece.
    template <class TString>
    void StringParserGeneric(const TString& text, const TString& delim, ManagedList<TString>& out, bool skipEmpty)
    {
        out.Resize(0);
        details::ForEachPiece(text, delim, [&](const TString& piece) {
            if (skipEmpty && piece.empty())
                return;
            auto item = std::make_unique<TString>(piece);
            out.Add(item.get());
            item.release();
        });
    }

    void StringParser(const std::string& text, const std::string& delim, ManagedList<std::string>& out,
                      bool skipEmpty);
    void StringParser(const std::wstring& text, const std::wstring& delim, ManagedList<std::wstring>& out,
                      bool skipEmpty);
}
