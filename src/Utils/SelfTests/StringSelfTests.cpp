/*
 * Checks the ASCII case converters and Split against fixed samples. The two functions share no
 * state, and the first failed TUT_ASSERT ends the one it is in. Split is run on a vector of narrow
 * text and a deque of wide text, so both container and character type vary.
 */
#include <deque>
#include <string>
#include <vector>

#include "ESS/TutAssert.h"
#include "Utils/SelfTests/SelfTests.h"
#include "Utils/Text/StringSplit.h"
#include "Utils/Text/StringUtils.h"

namespace Utils
{
    void StringCaseConvTest()
    {
        // The second sample's middle word is Cyrillic "papa" in UTF-8: bytes
        // with the high bit set, which the converters leave as they are and
        // which clear the plain-ASCII flag.
        bool ok = false;
        TUT_ASSERT(StringUpCase("~1@ DooM", &ok) == "~1@ DOOM");
        TUT_ASSERT(ok);
        TUT_ASSERT(StringUpCase("DooM \xd0\xbf\xd0\xb0\xd0\xbf\xd0\xb0 Zzz", &ok) ==
                   "DOOM \xd0\xbf\xd0\xb0\xd0\xbf\xd0\xb0 ZZZ");
        TUT_ASSERT(!ok);

        // The flag is still false from the check before, so this call has to set it to true
        // itself.
        TUT_ASSERT(StringLowerCase("~1@ DooM", &ok) == "~1@ doom");
        TUT_ASSERT(ok);
        TUT_ASSERT(StringLowerCase("DooM \xd0\xbf\xd0\xb0\xd0\xbf\xd0\xb0 Zzz", &ok) ==
                   "doom \xd0\xbf\xd0\xb0\xd0\xbf\xd0\xb0 zzz");
        TUT_ASSERT(!ok);
    }

    void SplitTest()
    {
        using std::string;
        using std::wstring;
        {
            std::vector<string> result;
            // The blank at the end would give a third, empty piece; false drops it.
            TUT_ASSERT(Split(result, string("mother north "), string(" "), false) == 2);
            TUT_ASSERT(result.at(0) == "mother");
            TUT_ASSERT(result.at(1) == "north");
        }
        {
            std::deque<wstring> result;
            // Four separators, two of them adjacent, give five pieces: one empty at either end and
            // one in the middle.
            TUT_ASSERT(Split(result, wstring(L"<>mother<><>north<>"), wstring(L"<>"), true) == 5);
            TUT_ASSERT(result.at(0) == L"");
            TUT_ASSERT(result.at(1) == L"mother");
            TUT_ASSERT(result.at(2) == L"");
            TUT_ASSERT(result.at(3) == L"north");
            TUT_ASSERT(result.at(4) == L"");
        }
    }
}
