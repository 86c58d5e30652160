#pragma once

// Smart enums: enumerations that carry a constant table of names and integer
// values, so a value converts to and from its integer and its name, and an
// integer or name outside the table is detected.
//
// SmartEnum is the abstract base and holds every conversion; a concrete enum
// stores only its current index into its table. An owner declares one with
// QMMETA_SMART_ENUM_BODY, listing (name, value) pairs in table order:
//
//     class SendDataRes : public Utils::ComparableT<SendDataRes>, public QmMeta::SmartEnum
//     {
//         QMMETA_SMART_ENUM_BODY(SendDataRes, (Failed, 0), (Ok, 1), (TryLater, 2), (RemoteNotReady, 3))
//     };
//
//     SendDataRes res(SendDataRes::TryLater);
//     res.ToString();              // "TryLater"
//     res.FromInt(7, false);       // false, res unchanged
//
// The body declares the plain enumeration EnumType, RawInfo() with the table,
// the constructors (default: the first entry) and the virtual operations;
// it ends in private access. Copies copy the index. Two enums of one class
// compare by their integer values; an EnumType enumerator on either side is
// converted first.
//
// Tables are constants with static storage (no registration, allocation or
// lock), readable from any thread. An enum object is a plain value: its owner
// serialises access to it.
//
// A value or name outside the table is an expected failure: false, or
// ConvertionException when the caller asks for misses to be reported; the
// current value never changes on a miss. An index outside the table is fatal:
// "RawInfo().IsValidIndex(val)" when set, "info.IsValidIndex(index)" when read.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/Base/ComparableT.h"

namespace QmMeta
{
    // One table; names and values are parallel arrays of m_count entries.
    struct EnumRawInfo
    {
        const char* const* m_names;
        const std::int32_t* m_values;
        std::size_t m_count;

        constexpr bool IsValidIndex(std::size_t index) const { return index < m_count; }
    };

    // A plain enumeration's value as a signed 32-bit integer.
    class EnumValue
    {
    public:
        EnumValue(std::int32_t value = 0) : m_value(value) {}

        std::int32_t Get() const { return m_value; }
        void Set(std::int32_t value) { m_value = value; }

    private:
        std::int32_t m_value;
    };

    class SmartEnum
    {
    public:
        class ConvertionException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        virtual void SetValueIndex(std::size_t val) = 0;
        virtual std::size_t GetValueIndex() const = 0;
        virtual ~SmartEnum() = default;
        virtual const EnumRawInfo& GetRawInfo() const = 0;

        // Makes the first entry with this value current. A miss returns false,
        // or throws ConvertionException when throwOnFail.
        bool FromInt(const EnumValue& value, bool throwOnFail);

        // The same for a name; the match is exact (case, blanks).
        bool FromString(const std::string& name, bool throwOnFail);

        int CastToInt() const;
        std::string ToString() const;

    protected:
        SmartEnum() = default;
        // Only a concrete enum copies, and only its own kind.
        SmartEnum(const SmartEnum&) = default;
        SmartEnum& operator=(const SmartEnum&) = default;
    };

    // All names of e's table in table order, whatever e's current value.
    std::vector<std::string> SmartEnumValues(const SmartEnum& e);
}

#define QMMETA_SMART_ENUM_DETAIL_ENUMERATOR(r, data, entry) \
    BOOST_PP_TUPLE_ELEM(2, 0, entry) = BOOST_PP_TUPLE_ELEM(2, 1, entry),

#define QMMETA_SMART_ENUM_DETAIL_NAME(r, data, entry) BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(2, 0, entry)),

#define QMMETA_SMART_ENUM_DETAIL_VALUE(r, data, entry) BOOST_PP_TUPLE_ELEM(2, 0, entry),

// The body of a concrete smart enum class; see the comment at the top. The
// entries are (name, value) pairs; every name becomes an enumerator of EnumType.
#define QMMETA_SMART_ENUM_BODY(TypeName, ...)                                                                    \
public:                                                                                                          \
    enum EnumType                                                                                                \
    {                                                                                                            \
        BOOST_PP_SEQ_FOR_EACH(QMMETA_SMART_ENUM_DETAIL_ENUMERATOR, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))     \
    };                                                                                                           \
                                                                                                                 \
    static const ::QmMeta::EnumRawInfo& RawInfo()                                                                \
    {                                                                                                            \
        static constexpr const char* g_names[] = {                                                               \
            BOOST_PP_SEQ_FOR_EACH(QMMETA_SMART_ENUM_DETAIL_NAME, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))};     \
        static constexpr ::std::int32_t g_values[] = {                                                           \
            BOOST_PP_SEQ_FOR_EACH(QMMETA_SMART_ENUM_DETAIL_VALUE, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))};    \
        static constexpr ::QmMeta::EnumRawInfo g_info = {g_names, g_values, ::std::size(g_values)};              \
        return g_info;                                                                                           \
    }                                                                                                            \
                                                                                                                 \
    TypeName()                                                                                                   \
    {                                                                                                            \
        FromInt(::QmMeta::EnumValue(RawInfo().m_values[0]), true);                                               \
    }                                                                                                            \
                                                                                                                 \
    TypeName(EnumType value)                                                                                     \
    {                                                                                                            \
        FromInt(::QmMeta::EnumValue(value), true);                                                               \
    }                                                                                                            \
                                                                                                                 \
    TypeName(const TypeName&) = default;                                                                         \
    TypeName& operator=(const TypeName&) = default;                                                              \
                                                                                                                 \
    void SetValueIndex(::std::size_t val) override                                                               \
    {                                                                                                            \
        ESS_ASSERT(RawInfo().IsValidIndex(val));                                                                 \
        m_index = val;                                                                                           \
    }                                                                                                            \
                                                                                                                 \
    ::std::size_t GetValueIndex() const override                                                                 \
    {                                                                                                            \
        return m_index;                                                                                          \
    }                                                                                                            \
                                                                                                                 \
    const ::QmMeta::EnumRawInfo& GetRawInfo() const override                                                     \
    {                                                                                                            \
        return RawInfo();                                                                                        \
    }                                                                                                            \
                                                                                                                 \
    /* The three-way comparison behind Utils::ComparableT's operators. */                                        \
    int Compare(const TypeName& other) const                                                                     \
    {                                                                                                            \
        return ::Utils::CompareToInt(CastToInt(), other.CastToInt());                                            \
    }                                                                                                            \
                                                                                                                 \
private:                                                                                                         \
    ::std::size_t m_index = 0;
