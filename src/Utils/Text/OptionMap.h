#pragma once

// Reading one-line option lists such as "key = value; key2 = value2" into a
// sorted map. Stateless; callable from any thread. White space is trimmed as
// the standard library's global locale classifies it.
//
// ParseOptionsMapCont is strict: a piece without "=" or a repeated key throws
// ESS::Exception. SplitComplexString is lenient: malformed pieces are skipped
// and a repeated key keeps its last value. Nothing here is fatal.

#include <map>
#include <string>

namespace Utils
{
    // Pieces between ";" are "key = value"; the value runs from the first "="
    // to the end of the piece and may hold further "=". Empty keys and values
    // are accepted, empty pieces skipped. Instance: std::map<std::string, std::string>.
    template <class TCont = std::map<std::string, std::string>>
    TCont ParseOptionsMapCont(const std::string& text);

    // Pieces are cut at every character of pairSeps and split at the first
    // occurrence of the whole kvSep. keepEmptyPieces only decides whether
    // adjacent separators produce empty pieces, which are skipped either way.
    // Instances: narrow, wide.
    template <class TString>
    std::map<TString, TString> SplitComplexString(const TString& text, const TString& pairSeps,
                                                  const TString& kvSep, bool keepEmptyPieces);
}
