/*
 * Compiles the narrow and wide forms of StringParser by handing both to StringParserGeneric, so
 * callers of either get the same cutting rules.
 */
#include "Utils/Text/StringSplit.h"

namespace Utils
{
    void StringParser(const std::string& text, const std::string& delim, ManagedList<std::string>& out,
                      bool skipEmpty)
    {
        StringParserGeneric(text, delim, out, skipEmpty);
    }

    void StringParser(const std::wstring& text, const std::wstring& delim, ManagedList<std::wstring>& out,
                      bool skipEmpty)
    {
        StringParserGeneric(text, delim, out, skipEmpty);
    }
}
