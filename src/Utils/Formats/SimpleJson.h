#pragma once

// Builds a JSON object whose members keep the order they were added in, and
// writes it as text:
//
//     Utils::JsonObject json;
//     json.Add(L"arg0", L"first");
//     const std::wstring text = json.ToString(Utils::JsonSingleLineArrays);
//
// Values are plain data; one thread at a time per object.

#include <string>

#include "ESS/Exception.h"
#include "Utils/Formats/JsonSpirit.h"

namespace Utils
{
    // The writer's output bits, passed through unchanged; combine them with |.
    enum JsonWriteFormatOption
    {
        JsonNoFormatOptions = json_spirit::none,
        JsonPrettyPrint = json_spirit::pretty_print,
        JsonRawUtf8 = json_spirit::raw_utf8,
        JsonRemoveTrailingZeros = json_spirit::remove_trailing_zeros,
        JsonSingleLineArrays = json_spirit::single_line_arrays, // indented, arrays of plain values on one line
        JsonAlwaysEscapeNonAscii = json_spirit::always_escape_nonascii
    };

    inline JsonWriteFormatOption operator|(JsonWriteFormatOption a, JsonWriteFormatOption b)
    {
        return static_cast<JsonWriteFormatOption>(static_cast<int>(a) | static_cast<int>(b));
    }

    class JsonError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // Raises JsonError "Not an object.".
    [[noreturn]] void ThrowNotAnObject();

    template <class ConfigType, class Container>
    class JsonData
    {
    public:
        using Value = typename ConfigType::Value_type;

        virtual ~JsonData() = default;

        // Throws JsonError when value is not of the kind this builder makes.
        virtual void CheckType(const Value& value) const = 0;

        std::wstring ToString(JsonWriteFormatOption option) const
        {
            return json_spirit::write_string(Value(m_data), option);
        }

    protected:
        Container m_data;
    };

    template <class ConfigType>
    class JsonObjectImpl : public JsonData<ConfigType, typename ConfigType::Object_type>
    {
    public:
        using ValueType = typename ConfigType::Value_type;

        void CheckType(const ValueType& value) const override
        {
            if (value.type() != json_spirit::obj_type)
                ThrowNotAnObject();
        }

        // Appends after the members added before; a repeated name is kept twice.
        void Add(const typename ConfigType::String_type& name, const ValueType& value)
        {
            ConfigType::add(this->m_data, name, value);
        }
    };

    class JsonObject : public JsonObjectImpl<json_spirit::wConfig>
    {
    };
}
