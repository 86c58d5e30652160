#pragma once

// Text to boolean by a fixed list of spellings. Stateless; any thread.

#include <string>

#include <boost/optional.hpp>

namespace Utils
{
    namespace details
    {
        // Exact match (case and length) against the known tokens; the first
        // match decides. Anything else, blanks around a token included, is empty.
        template <class TString>
        boost::optional<bool> BoolFromStrImpl(const TString& text)
        {
            struct Token
            {
                const char* text;
                bool value;
            };
            static const Token c_tokens[] = {
                {"0", false}, {"F", false}, {"FALSE", false}, {"f", false}, {"false", false}, {"False", false},
                {"1", true},  {"T", true},  {"TRUE", true},   {"t", true},  {"true", true},   {"True", true},
            };

            for (const Token& token : c_tokens)
            {
                const std::string tokenText(token.text);
                if (tokenText.size() != text.size())
                    continue;
                bool equal = true;
                for (std::size_t i = 0; i < text.size() && equal; ++i)
                    equal = (text[i] == static_cast<typename TString::value_type>(tokenText[i]));
                if (equal)
                    return token.value;
            }
            return boost::none;
        }
    }

    boost::optional<bool> BoolFromStr(const std::string& text);
    boost::optional<bool> BoolFromStr(const std::wstring& text);
}
