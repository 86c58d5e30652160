/*
 * Cuts an option text into pieces, splits each piece into key and value, trims both and collects
 * them in a map. The two parsers follow the same path but treat bad input differently: one throws,
 * the other passes over it. Both are templates defined here and not in the header, so other source
 * files can link only against the explicit instantiations at the end.
 */
#include "Utils/Text/OptionMap.h"

#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/any.hpp>

#include "ESS/Raise.h"
#include "Utils/Text/StringSplit.h"
#include "Utils/Text/StringUtils.h"

namespace Utils
{
    template <class TCont>
    TCont ParseOptionsMapCont(const std::string& text)
    {
        std::vector<std::string> pieces;
        Split(pieces, text, ";", false);

        TCont res;
        for (const auto& rawPiece : pieces)
        {
            const std::string piece = TrimStr(rawPiece);
            // Catches blank pieces, such as one left by a final ";", before the "=" test would
            // throw for them.
            if (piece.empty())
                continue;

            const auto pos = piece.find('=');
            if (pos == std::string::npos)
                ESS::DoExceptionPayload<ESS::Exception>(ESS_LOCATION, ESS::ToWide("Can't find '=' in " + piece),
                                                        boost::any());

            const std::string key = TrimStr(piece.substr(0, pos));
            // Must precede the insert, which on a std::map silently keeps the old value. Keys are
            // compared trimmed, so "a=1; a =2" throws.
            if (res.find(key) != res.end())
                ESS::DoExceptionPayload<ESS::Exception>(ESS_LOCATION, ESS::ToWide("Duplicate key '" + key + "'"),
                                                        boost::any());
            res.insert(typename TCont::value_type(key, TrimStr(piece.substr(pos + 1))));
        }
        return res;
    }

    // With pairSeps ";," and kvSep "->", the text "a->1;b->2,c" gives a the value 1 and b the
    // value 2, and "c" is dropped.
    template <class TString>
    std::map<TString, TString> SplitComplexString(const TString& text, const TString& pairSeps,
                                                  const TString& kvSep, bool keepEmptyPieces)
    {
        std::vector<TString> pieces;
        boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(pairSeps),
                                keepEmptyPieces ? boost::algorithm::token_compress_off
                                                : boost::algorithm::token_compress_on);

        std::map<TString, TString> res;
        for (const auto& rawPiece : pieces)
        {
            const TString piece = TrimStr(rawPiece);
            if (piece.empty())
                continue;

            const auto pos = piece.find(kvSep);
            if (pos == TString::npos)
                continue;

            const TString key = TrimStr(piece.substr(0, pos));
            // An empty kvSep is found at position 0 and leaves an empty key, so the result is then
            // an empty map.
            if (key.empty())
                continue;
            res[key] = TrimStr(piece.substr(pos + kvSep.size()));
        }
        return res;
    }

    template std::map<std::string, std::string> ParseOptionsMapCont<std::map<std::string, std::string>>(
        const std::string& text);

    template std::map<std::string, std::string> SplitComplexString<std::string>(const std::string&,
                                                                                const std::string&,
                                                                                const std::string&, bool);
    template std::map<std::wstring, std::wstring> SplitComplexString<std::wstring>(const std::wstring&,
                                                                                   const std::wstring&,
                                                                                   const std::wstring&, bool);
}
