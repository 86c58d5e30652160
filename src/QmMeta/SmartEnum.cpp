/*
 * Converts a smart enum between its table index, integer and name. The object holds only an index,
 * reached through the virtual accessors, and the table comes from GetRawInfo, so this code serves
 * any concrete enum. Lookups scan the table in order and change the index only on a match.
 */
#include "QmMeta/SmartEnum.h"

#include <typeinfo>

#include <boost/any.hpp>

#include "ESS/Raise.h"

namespace QmMeta
{
    // Value and index are distinct: with the entries (A, 5), (B, 9), the value 9 stores index 1,
    // and CastToInt gives 9 again.
    bool SmartEnum::FromInt(const EnumValue& value, bool throwOnFail)
    {
        const EnumRawInfo& info = GetRawInfo();
        for (std::size_t i = 0; i < info.m_count; ++i)
        {
            if (info.m_values[i] == value.Get())
            {
                SetValueIndex(i);
                return true;
            }
        }

        if (!throwOnFail)
        {
            return false;
        }

        // The unformatted run-time name of the concrete enum's type.
        const std::string msg = std::string("Enum (") + typeid(*this).name() + ") value " +
                                std::to_string(value.Get()) + " is not valid.";
        ESS::DoExceptionPayload<ConvertionException>(ESS_LOCATION, ESS::ToWide(msg), boost::any());
    }

    bool SmartEnum::FromString(const std::string& name, bool throwOnFail)
    {
        const EnumRawInfo& info = GetRawInfo();
        for (std::size_t i = 0; i < info.m_count; ++i)
        {
            // Compares the characters, not the pointers, since the left side is a std::string.
            if (name == info.m_names[i])
            {
                SetValueIndex(i);
                return true;
            }
        }

        if (!throwOnFail)
        {
            return false;
        }

        const std::string msg = std::string("Enum (") + typeid(*this).name() + ") does not have value of " + name;
        ESS::DoExceptionPayload<ConvertionException>(ESS_LOCATION, ESS::ToWide(msg), boost::any());
    }

    int SmartEnum::CastToInt() const
    {
        const EnumRawInfo& info = GetRawInfo();
        const std::size_t index = GetValueIndex();
        // Checked before the read, because an index past m_count would read outside the table.
        ESS_ASSERT(info.IsValidIndex(index));
        return info.m_values[index];
    }

    std::string SmartEnum::ToString() const
    {
        const EnumRawInfo& info = GetRawInfo();
        const std::size_t index = GetValueIndex();
        ESS_ASSERT(info.IsValidIndex(index));
        return info.m_names[index];
    }

    std::vector<std::string> SmartEnumValues(const SmartEnum& e)
    {
        const EnumRawInfo& info = e.GetRawInfo();
        // The name array's pointers serve as the iterator range; the caller gets its own string
        // copies.
        return std::vector<std::string>(info.m_names, info.m_names + info.m_count);
    }
}
