#pragma once

// Readable names for the values of Qt enumerations, from their QMetaEnum.
//
// Stateless; any thread.
//
// Fatal: Resolve by name with a null name ("inValue != 0"); a key without a
// name in the enumeration ("pCurrKey != 0").

#include <string>

#include <QMetaEnum>

namespace Utils
{
    class QtEnumResolverImpl
    {
    public:
        // The key of value; null when no key has it.
        static const char* Resolve(const QMetaEnum& e, int value);

        // The keys that share at least one bit with value, in key order,
        // joined by " | "; keys of value 0 are never listed.
        static std::string ResolveSet(const QMetaEnum& e, int value);

        // The value of the first key equal to inValue (case-sensitive) in
        // outValue and true; otherwise outValue -1 and false.
        static bool Resolve(const QMetaEnum& e, const char* inValue, int& outValue);
    };
}
