/*
 * Builds the one-line text of a transport state: FatalError with the text "Can't listen" reads
 * "FatalError Can't listen".
 */
#include "MediaBridgeControl/MbcTransport.h"

#include "Utils/Text/StringConv.h"

namespace MediaBridgeControl
{
    std::wstring MbcTranspState::ToString() const
    {
        std::wstring res = Utils::LocaleStringToUnicode(state.ToString());
        if (!text.empty() && text != res)
            res += L" " + text;
        return res;
    }
}
