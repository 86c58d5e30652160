/*
 * Supplies small records that list their fields in MakeMetaInfo by name and address. Clear and
 * ToString work from that list, so a member that is not added there is invisible to them. Where a
 * constructor calls Clear, it does so to give the plain members a first value, since they have no
 * initialisers. The types nest: AllTypes holds Example, which extends ExampleBase and holds Inner.
 */
#pragma once

// Described record types shared by the QmMeta tests, the benchmark, the msgpack fuzz target
// and its seed writer. RecordKind names each type; WithRecord makes a fresh
// record of a kind and hands it to a function, so a byte table can say which
// type its payload is for.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "QmMeta/QmMetaInfo.h"
#include "QmMeta/QmMetaObject.h"
#include "QmMeta/SmartEnum.h"
#include "Utils/Memory/ByteArray.h"

namespace QmMetaTest
{
    // Red has the value 0, which is what lets a cleared Color field go back to a valid entry.
    class Color : public Utils::ComparableT<Color>, public QmMeta::SmartEnum
    {
        QMMETA_SMART_ENUM_BODY(Color, (Red, 0), (Green, 1), (Blue, 2))
    };

    // A record with one field of type T, named "m_value".
    template <class T>
    class One : public QmMeta::Object
    {
    public:
        // Without this, a T such as int or bool would hold an indeterminate value. A T that cannot
        // be cleared, such as an enum with no 0 entry, makes this constructor throw.
        One() { Clear(); }
        // No Clear here: it would wipe the value just copied into the only field.
        explicit One(const T& value) : m_value(value) {}

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            // The info takes this object and the field's address, so it describes this instance
            // alone and must not be used once the record is gone.
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_value", &m_value);
            return info;
        }

        T m_value;
    };

    // Has nothing to clear, hence no constructor that calls Clear.
    class Empty : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override { return QmMeta::InfoPtr(new QmMeta::Info(this)); }
    };

    class Inner : public QmMeta::Object
    {
    public:
        Inner() { Clear(); }

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_int", &m_int);
            return info;
        }

        int m_int;
    };

    // The worked example: a base with one Int, then Bool, String, UShort,
    // vector of String, ByteArray and a nested record.
    class ExampleBase : public QmMeta::Object
    {
    public:
        // While this runs as part of building an Example, virtual calls still stop at ExampleBase,
        // so only m_base is cleared; the derived members do not exist yet.
        ExampleBase() { Clear(); }

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_base", &m_base);
            return info;
        }

        int m_base;
    };

    class Example : public ExampleBase
    {
    public:
        // Clears again after the base did, because only now does MakeMetaInfo resolve to the
        // version that lists m_flag, m_port and the rest.
        Example() { Clear(); }

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            // The qualified name turns off virtual dispatch. A plain MakeMetaInfo() would call
            // this same function again without end.
            info->SetBase(ExampleBase::MakeMetaInfo());
            // Fields appear in the dump in the order they are added, after the base's block.
            info->Add("m_flag", &m_flag);
            info->Add("m_text", &m_text);
            info->Add("m_port", &m_port);
            info->Add("m_names", &m_names);
            info->Add("m_bytes", &m_bytes);
            info->Add("m_inner", &m_inner);
            return info;
        }

        bool m_flag;
        std::string m_text;
        unsigned short m_port;
        std::vector<std::string> m_names;
        Utils::ByteArray m_bytes;
        Inner m_inner;
    };

    // Two wide strings, as an element of vectors of records.
    class Device : public QmMeta::Object
    {
    public:
        Device() { Clear(); }

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_pjName", &m_pjName);
            info->Add("m_uiName", &m_uiName);
            return info;
        }

        std::wstring m_pjName;
        std::wstring m_uiName;
    };

    class AudioDeviceList : public QmMeta::Object
    {
    public:
        AudioDeviceList() { Clear(); }

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_devices", &m_devices);
            info->Add("m_input", &m_input);
            info->Add("m_default", &m_default);
            return info;
        }

        std::vector<Device> m_devices;
        bool m_input;
        int m_default;
    };

    // One field of every type, nested records and vectors of simple values
    // and of records included.
    class AllTypes : public QmMeta::Object
    {
    public:
        // The numeric members have no initialisers, so a newly added one also needs an Add call in
        // MakeMetaInfo, or it stays indeterminate after this.
        AllTypes() { Clear(); }

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_bool", &m_bool);
            info->Add("m_uchar", &m_uchar);
            info->Add("m_short", &m_short);
            info->Add("m_int", &m_int);
            info->Add("m_long", &m_long);
            info->Add("m_ushort", &m_ushort);
            info->Add("m_uint", &m_uint);
            info->Add("m_ulong", &m_ulong);
            info->Add("m_float", &m_float);
            info->Add("m_double", &m_double);
            info->Add("m_string", &m_string);
            info->Add("m_wstring", &m_wstring);
            info->Add("m_bytes", &m_bytes);
            info->Add("m_enumValue", &m_enumValue);
            info->Add("m_color", &m_color);
            info->Add("m_ints", &m_ints);
            info->Add("m_strings", &m_strings);
            info->Add("m_inner", &m_inner);
            info->Add("m_devices", &m_devices);
            info->Add("m_example", &m_example);
            return info;
        }

        bool m_bool;
        unsigned char m_uchar;
        short m_short;
        int m_int;
        long m_long;
        unsigned short m_ushort;
        unsigned int m_uint;
        unsigned long m_ulong;
        float m_float;
        double m_double;
        std::string m_string;
        std::wstring m_wstring;
        Utils::ByteArray m_bytes;
        QmMeta::EnumValue m_enumValue;
        Color m_color;
        std::vector<int> m_ints;
        std::vector<std::string> m_strings;
        Inner m_inner;
        std::vector<Device> m_devices;
        Example m_example;
    };

    // Values count up from Bool = 0 to Empty = 20 and fit one byte. Inserting a kind in the middle
    // renumbers those after it, so bytes already stored for them would then select another type.
    enum class RecordKind : std::uint8_t
    {
        Bool,
        UChar,
        Short,
        Int,
        Long,
        UShort,
        UInt,
        ULong,
        Float,
        Double,
        String,
        WString,
        Bytes,
        EnumValue,
        SmartEnum,
        IntVector,
        StringVector,
        DeviceVector,
        Example,
        AllTypes,
        Empty,
        // Must stay last: it equals the number of kinds, 21, and names no record.
        Count
    };

    // Calls f with a new record of the kind (a QmMeta::Object&).
    template <class F>
    void WithRecord(RecordKind kind, F&& f)
    {
        // The record lives only inside its case, so f must not keep the reference after it
        // returns. A value outside the list, such as 200 cast to RecordKind, matches no case, and
        // f is not called.
        switch (kind)
        {
        case RecordKind::Bool: { One<bool> r; f(r); return; }
        case RecordKind::UChar: { One<unsigned char> r; f(r); return; }
        case RecordKind::Short: { One<short> r; f(r); return; }
        case RecordKind::Int: { One<int> r; f(r); return; }
        case RecordKind::Long: { One<long> r; f(r); return; }
        case RecordKind::UShort: { One<unsigned short> r; f(r); return; }
        case RecordKind::UInt: { One<unsigned int> r; f(r); return; }
        case RecordKind::ULong: { One<unsigned long> r; f(r); return; }
        case RecordKind::Float: { One<float> r; f(r); return; }
        case RecordKind::Double: { One<double> r; f(r); return; }
        case RecordKind::String: { One<std::string> r; f(r); return; }
        case RecordKind::WString: { One<std::wstring> r; f(r); return; }
        case RecordKind::Bytes: { One<Utils::ByteArray> r; f(r); return; }
        case RecordKind::EnumValue: { One<QmMeta::EnumValue> r; f(r); return; }
        case RecordKind::SmartEnum: { One<Color> r; f(r); return; }
        case RecordKind::IntVector: { One<std::vector<int>> r; f(r); return; }
        case RecordKind::StringVector: { One<std::vector<std::string>> r; f(r); return; }
        case RecordKind::DeviceVector: { One<std::vector<Device>> r; f(r); return; }
        case RecordKind::Example: { Example r; f(r); return; }
        case RecordKind::AllTypes: { AllTypes r; f(r); return; }
        case RecordKind::Empty: { Empty r; f(r); return; }
        // Listed so that the switch names each enumerator without a default, which lets compilers
        // warn when a new kind has no case.
        case RecordKind::Count: break;
        }
    }
}
