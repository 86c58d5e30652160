#pragma once

// The processor behind ObjectBase::ToString: an indented, multi-line dump of a
// record for log records. A header line "type = <readable name>: {", one line
// per simple field ("name: value"), a braced block per nested record and per
// base description, and "name[count]: [" ... "]" per vector; three blanks per
// level. Narrow texts (names, string values, enumerator names) are decoded as
// UTF-8, invalid bytes becoming U+FFFD; wide texts are written unchanged;
// nothing is escaped.
//
// One processor per ToString call, on the caller's thread. Fatal: "info",
// "m_level > 0", "f.m_field.m_type.m_complexType", "v.m_vector".

#include <cstddef>
#include <sstream>
#include <string>

#include "QmMeta/QmMetaDispatcher.h"

namespace QmMeta
{
    // The text of one value of the codes 1 to 14; a bool's is written by the processor.
    template <class T>
    class ValueConvertor
    {
    public:
        static std::wstring Convert(T* value);
    };

    template <> std::wstring ValueConvertor<unsigned char>::Convert(unsigned char* value);
    template <> std::wstring ValueConvertor<float>::Convert(float* value);
    template <> std::wstring ValueConvertor<std::string>::Convert(std::string* value);
    template <> std::wstring ValueConvertor<std::wstring>::Convert(std::wstring* value);
    template <> std::wstring ValueConvertor<Utils::ByteArray>::Convert(Utils::ByteArray* value);
    template <> std::wstring ValueConvertor<EnumValue>::Convert(EnumValue* value);
    template <> std::wstring ValueConvertor<SmartEnum>::Convert(SmartEnum* value);
    extern template class ValueConvertor<short>;
    extern template class ValueConvertor<int>;
    extern template class ValueConvertor<long>;
    extern template class ValueConvertor<unsigned short>;
    extern template class ValueConvertor<unsigned int>;
    extern template class ValueConvertor<unsigned long>;
    extern template class ValueConvertor<double>;

    class QmMetaToStringProcessor
    {
    public:
        QmMetaToStringProcessor();

        std::wstring Offset() const;
        std::wstring Result() const { return m_out.str(); }

        void RootBegin(ObjectBase* obj, const InfoPtr& info);
        void Begin();
        void End(const std::wstring& suffix);

        template <class T>
        void FieldSimple(const DispatchedField& f, T* value)
        {
            FieldLine(f, ValueConvertor<T>::Convert(value));
        }

        void FieldSimple(const DispatchedField& f, bool* value) { FieldLine(f, *value ? L"true" : L"false"); }

        bool FieldComplex(const DispatchedField& f, ObjectBase* nested);

        void VectorBegin(const DispatchedVector& v);

        template <class T>
        void VectorItemSimple(const DispatchedVector& v, std::size_t index, T* value)
        {
            ItemLine(v, index, ValueConvertor<T>::Convert(value));
        }

        void VectorItemSimple(const DispatchedVector& v, std::size_t index, bool* value)
        {
            ItemLine(v, index, *value ? L"true" : L"false");
        }

        void VectorItemComplexEnd(const DispatchedVector& v, std::size_t index);
        void VectorEnd(const DispatchedVector& v);

    private:
        void FieldLine(const DispatchedField& f, const std::wstring& text);
        void ItemLine(const DispatchedVector& v, std::size_t index, const std::wstring& text);

        std::wostringstream m_out;
        std::size_t m_level;
        const std::wstring m_unit;
    };
}
