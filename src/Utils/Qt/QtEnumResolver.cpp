/*
 * Maps enumeration values to key names and back by walking the keys of a QMetaEnum. Nothing is
 * cached, so each call searches the keys again.
 */
#include "Utils/Qt/QtEnumResolver.h"

#include <cstring>

#include "ESS/Assert.h"

namespace Utils
{
    const char* QtEnumResolverImpl::Resolve(const QMetaEnum& e, int value)
    {
        return e.valueToKey(value);
    }

    std::string QtEnumResolverImpl::ResolveSet(const QMetaEnum& e, int value)
    {
        std::string res;
        for (int i = 0; i < e.keyCount(); ++i)
        {
            // One shared bit is enough, so combined keys show up as well: with A = 1, B = 2 and AB
            // = 3, value 1 gives "A | AB".
            if ((e.value(i) & value) == 0)
                continue;
            if (!res.empty())
                res += " | ";
            res += e.key(i);
        }
        return res;
    }

    bool QtEnumResolverImpl::Resolve(const QMetaEnum& e, const char* inValue, int& outValue)
    {
        ESS_ASSERT(inValue != 0);

        for (int i = 0; i < e.keyCount(); ++i)
        {
            const char* pCurrKey = e.key(i);
            ESS_ASSERT(pCurrKey != 0);
            if (std::strcmp(pCurrKey, inValue) == 0)
            {
                outValue = e.value(i);
                return true;
            }
        }
        // An enumeration may have a key of value -1, so only the returned bool tells a miss from a
        // hit.
        outValue = -1;
        return false;
    }
}
