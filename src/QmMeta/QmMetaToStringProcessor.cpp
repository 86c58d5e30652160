/*
 * Turns a described record into indented text. ToString first asks the record for a custom text,
 * and only without one walks the fields with a new processor. The walk's callbacks append lines to
 * one stream, while ValueConvertor supplies the text of single values. m_level is the shared
 * state: callbacks that open a block raise it and their closing partners lower it, so the calls
 * must stay paired.
 */
#include "QmMeta/QmMetaToStringProcessor.h"

#include <algorithm>
#include <locale>
#include <ostream>

#include "ESS/Assert.h"
#include "Utils/Text/StringConv.h"

namespace QmMeta
{
    namespace
    {
        // A fresh stream with default settings; the classic locale keeps a
        // process-wide locale's digit grouping out of the dump.
        template <class V>
        std::wstring Streamed(const V& value)
        {
            std::wostringstream out;
            out.imbue(std::locale::classic());
            out << value;
            return out.str();
        }
    }

    // Defined here and not in the header, so it exists only for the types instantiated below; a
    // further type needs a line there and an extern declaration in the header.
    template <class T>
    std::wstring ValueConvertor<T>::Convert(T* value)
    {
        return Streamed(*value);
    }

    // Prints the byte as a number: 65 gives 65, not the letter A.
    template <>
    std::wstring ValueConvertor<unsigned char>::Convert(unsigned char* value)
    {
        return Streamed(static_cast<unsigned>(*value));
    }

    // The stream's default precision applies, six significant digits: 1234567 prints as
    // 1.23457e+06.
    template <>
    std::wstring ValueConvertor<float>::Convert(float* value)
    {
        return Streamed(static_cast<double>(*value));
    }

    template <>
    std::wstring ValueConvertor<std::string>::Convert(std::string* value)
    {
        return L"\"" + Utils::Utf8ToWstring(*value) + L"\"";
    }

    template <>
    std::wstring ValueConvertor<std::wstring>::Convert(std::wstring* value)
    {
        return L"\"" + *value + L"\"";
    }

    // Writes the full size, then at most 20 bytes in hex, each followed by a blank: the bytes 0a
    // ff give [2] "0a ff ". With size 0 the loop never reads Data().
    template <>
    std::wstring ValueConvertor<Utils::ByteArray>::Convert(Utils::ByteArray* value)
    {
        static const std::size_t c_shownBytes = 20;
        static const wchar_t c_digits[] = L"0123456789abcdef";
        const std::size_t size = value->Size();
        std::wstring text = L"[" + Streamed(size) + L"] \"";
        const std::size_t shown = std::min(size, c_shownBytes);
        for (std::size_t i = 0; i < shown; ++i)
        {
            const std::uint8_t b = value->Data()[i];
            // High half first: 0xa7 becomes a, then 7.
            text += c_digits[b >> 4];
            text += c_digits[b & 0x0f];
            text += L' ';
        }
        if (size > c_shownBytes)
            text += L"...";
        text += L'"';
        return text;
    }

    // A plain enumeration has no name table here, so its number is shown.
    template <>
    std::wstring ValueConvertor<EnumValue>::Convert(EnumValue* value)
    {
        return Streamed(value->Get());
    }

    template <>
    std::wstring ValueConvertor<SmartEnum>::Convert(SmartEnum* value)
    {
        return Utils::Utf8ToWstring(value->ToString());
    }

    template class ValueConvertor<short>;
    template class ValueConvertor<int>;
    template class ValueConvertor<long>;
    template class ValueConvertor<unsigned short>;
    template class ValueConvertor<unsigned int>;
    template class ValueConvertor<unsigned long>;
    template class ValueConvertor<double>;

    QmMetaToStringProcessor::QmMetaToStringProcessor() : m_level(0), m_unit(L"   ")
    {
        // Vector sizes go straight into m_out, so it needs the classic locale as well as Streamed.
        m_out.imbue(std::locale::classic());
    }

    std::wstring QmMetaToStringProcessor::Offset() const
    {
        std::wstring offset;
        for (std::size_t i = 0; i < m_level; ++i)
            offset += m_unit;
        return offset;
    }

    void QmMetaToStringProcessor::RootBegin(ObjectBase*, const InfoPtr& info)
    {
        ESS_ASSERT(info);
        m_out << Offset() << L"type = " << Utils::Utf8ToWstring(info->TypeName()) << L": ";
        Begin();
    }

    void QmMetaToStringProcessor::Begin()
    {
        m_out << Offset() << L"{" << std::endl;
        ++m_level;
    }

    // The level drops before the brace is written, which puts the brace at the indentation of the
    // enclosing block.
    void QmMetaToStringProcessor::End(const std::wstring& suffix)
    {
        // m_level is unsigned; lowering it from 0 would wrap and make Offset loop almost without
        // end.
        ESS_ASSERT(m_level > 0);
        --m_level;
        m_out << Offset() << L"}" << suffix << std::endl;
    }

    // True means a block was opened and an End must close it; false means the nested record's
    // custom text is already written and the level is unchanged, so no End may follow.
    bool QmMetaToStringProcessor::FieldComplex(const DispatchedField& f, ObjectBase* nested)
    {
        ESS_ASSERT(f.m_field.m_type.m_complexType);
        m_out << Offset() << Utils::Utf8ToWstring(f.m_field.m_name) << L": ";
        const boost::optional<std::wstring> custom = nested->CustomToString();
        // An empty custom text still counts as present and suppresses the block.
        if (custom)
        {
            m_out << *custom << std::endl;
            return false;
        }
        Begin();
        return true;
    }

    void QmMetaToStringProcessor::VectorBegin(const DispatchedVector& v)
    {
        ESS_ASSERT(v.m_vector);
        m_out << Offset() << Utils::Utf8ToWstring(v.m_field.m_name) << L"[" << v.m_vector->Size() << L"]: ["
              << std::endl;
        // Raised by hand because Begin would write a brace; VectorEnd lowers it again.
        ++m_level;
    }

    // Closes an element's block, with a comma unless it is the last: of 3 elements, indexes 0 and
    // 1 get one.
    void QmMetaToStringProcessor::VectorItemComplexEnd(const DispatchedVector& v, std::size_t index)
    {
        ESS_ASSERT(v.m_vector);
        End(index + 1 < v.m_vector->Size() ? L"," : L"");
    }

    void QmMetaToStringProcessor::VectorEnd(const DispatchedVector&)
    {
        --m_level;
        m_out << Offset() << L"]" << std::endl;
    }

    void QmMetaToStringProcessor::FieldLine(const DispatchedField& f, const std::wstring& text)
    {
        m_out << Offset() << Utils::Utf8ToWstring(f.m_field.m_name) << L": " << text << std::endl;
    }

    void QmMetaToStringProcessor::ItemLine(const DispatchedVector& v, std::size_t index, const std::wstring& text)
    {
        m_out << Offset() << text;
        ESS_ASSERT(v.m_vector);
        // Adding 1 to the index avoids Size() - 1, which would wrap for an empty vector.
        if (index + 1 < v.m_vector->Size())
            m_out << L",";
        m_out << std::endl;
    }

    std::wstring ObjectBase::ToString() const
    {
        // A custom text is returned alone, without the type header or a line end.
        const boost::optional<std::wstring> custom = CustomToString();
        if (custom)
            return *custom;
        QmMetaToStringProcessor processor;
        // The walk only reads the record.
        DispatchMeta(const_cast<ObjectBase*>(this), processor, true);
        return processor.Result();
    }
}
