#pragma once

// The JSON value model, reader and writer the data formats are written
// against: wide strings, objects either as an unordered name map or as an
// ordered list of name-value pairs, integers kept signed or unsigned 64-bit.
// RapidJSON does the lexical work underneath.
//
// Reading accepts comments ("//" to the end of the line, "/* */") between
// tokens and ignores whatever follows the first complete value. Escapes in
// strings are decoded here (RapidJSON refuses a lone UTF-16 surrogate, which
// this reader keeps as one wide character); a "\u" escape first goes to
// g_fixUtf16Hook when one is installed. A failed read reports the line and
// column (both from 1) in Error_position. Values nest at most c_maxDepth deep,
// so hostile input cannot exhaust the stack of the code that walks them.
//
// Writing: the Output_options bits below; pretty_print and single_line_arrays
// both give the indented layout. Strings come out the same whatever the
// process's locale, as json_spirit wrote them under the "C" locale: ASCII-only
// text that survives any narrow encoding. Printable ASCII as it is, the usual
// short escapes, and every other character as a \u escape (a UTF-16 pair
// beyond U+FFFF, U+FFFD beyond Unicode), except printable characters beyond
// ASCII with raw_utf8. Controls, surrogates, noncharacters and U+2028/U+2029
// are never printable.
//
// Threads: values are plain data; reading and writing touch no shared state
// except the hook, which is set once at start-up and only read afterwards.

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/variant.hpp>

namespace json_spirit
{
    enum Value_type
    {
        obj_type,
        array_type,
        str_type,
        bool_type,
        int_type,
        real_type,
        null_type
    };

    struct Null
    {
    };

    inline bool operator==(Null, Null)
    {
        return true;
    }

    template <class Config>
    class Value_impl
    {
    public:
        using Config_type = Config;
        using String_type = typename Config::String_type;
        using Object = typename Config::Object_type;
        using Array = typename Config::Array_type;
        using Const_str_ptr = const typename String_type::value_type*;

        Value_impl() : m_v(Null()) {}
        Value_impl(const Object& value) : m_v(value) {}
        Value_impl(const Array& value) : m_v(value) {}
        Value_impl(const String_type& value) : m_v(value) {}
        Value_impl(Const_str_ptr value) : m_v(String_type(value)) {}
        Value_impl(bool value) : m_v(value) {}
        Value_impl(int value) : m_v(static_cast<std::int64_t>(value)) {}
        Value_impl(std::int64_t value) : m_v(value) {}
        Value_impl(std::uint64_t value) : m_v(value) {}
        Value_impl(double value) : m_v(value) {}

        // An unsigned integer reports int_type; is_uint64() tells it apart.
        Value_type type() const
        {
            return is_uint64() ? int_type : static_cast<Value_type>(m_v.which());
        }

        bool is_uint64() const { return m_v.which() == c_uint64Index; }
        bool is_null() const { return type() == null_type; }

        // The typed reads throw std::runtime_error for a value of another
        // type; the integer and real reads convert between the integer kinds
        // (two's complement) and from integer to real.
        const String_type& get_str() const
        {
            check_type(str_type);
            return *boost::get<String_type>(&m_v);
        }
        const Object& get_obj() const
        {
            check_type(obj_type);
            return *boost::get<Object>(&m_v);
        }
        Object& get_obj()
        {
            check_type(obj_type);
            return *boost::get<Object>(&m_v);
        }
        const Array& get_array() const
        {
            check_type(array_type);
            return *boost::get<Array>(&m_v);
        }
        Array& get_array()
        {
            check_type(array_type);
            return *boost::get<Array>(&m_v);
        }
        bool get_bool() const
        {
            check_type(bool_type);
            return *boost::get<bool>(&m_v);
        }
        std::int64_t get_int64() const
        {
            check_type(int_type);
            if (is_uint64())
                return static_cast<std::int64_t>(*boost::get<std::uint64_t>(&m_v));
            return *boost::get<std::int64_t>(&m_v);
        }
        std::uint64_t get_uint64() const
        {
            check_type(int_type);
            if (!is_uint64())
                return static_cast<std::uint64_t>(*boost::get<std::int64_t>(&m_v));
            return *boost::get<std::uint64_t>(&m_v);
        }
        double get_real() const
        {
            if (type() == int_type)
                return is_uint64() ? static_cast<double>(get_uint64()) : static_cast<double>(get_int64());
            check_type(real_type);
            return *boost::get<double>(&m_v);
        }

        // Same stored kind and equal content: a signed and an unsigned
        // integer never compare equal.
        bool operator==(const Value_impl& other) const { return this == &other || m_v == other.m_v; }
        bool operator!=(const Value_impl& other) const { return !(*this == other); }

    private:
        using Variant = boost::variant<boost::recursive_wrapper<Object>, boost::recursive_wrapper<Array>, String_type,
                                       bool, std::int64_t, double, Null, std::uint64_t>;
        static constexpr int c_uint64Index = 7;

        void check_type(Value_type expected) const;

        Variant m_v;
    };

    // Throws std::runtime_error "value type is <actual> not <expected>".
    void ThrowWrongType(Value_type actual, Value_type expected);

    template <class Config>
    void Value_impl<Config>::check_type(Value_type expected) const
    {
        if (type() != expected)
            ThrowWrongType(type(), expected);
    }

    template <class Config>
    struct Pair_impl
    {
        using String_type = typename Config::String_type;
        using Value_type = typename Config::Value_type;

        Pair_impl() = default;
        Pair_impl(const String_type& name, const Value_type& value) : name_(name), value_(value) {}

        bool operator==(const Pair_impl& other) const { return name_ == other.name_ && value_ == other.value_; }

        String_type name_;
        Value_type value_;
    };

    // Objects as a list of pairs in insertion order (a repeated name is kept twice).
    template <class String>
    struct Config_vector
    {
        using String_type = String;
        using Value_type = Value_impl<Config_vector>;
        using Pair_type = Pair_impl<Config_vector>;
        using Object_type = std::vector<Pair_type>;
        using Array_type = std::vector<Value_type>;

        static Value_type& add(Object_type& obj, const String_type& name, const Value_type& value)
        {
            obj.push_back(Pair_type(name, value));
            return obj.back().value_;
        }
        static Value_type& add(Object_type& obj, const String_type& name, Value_type&& value)
        {
            obj.emplace_back();
            obj.back().name_ = name;
            obj.back().value_ = std::move(value);
            return obj.back().value_;
        }
        static const String_type& get_name(const Pair_type& pair) { return pair.name_; }
        static const Value_type& get_value(const Pair_type& pair) { return pair.value_; }
    };

    // Objects as an unordered map: a repeated name keeps the last value.
    template <class String>
    struct Config_umap
    {
        using String_type = String;
        using Value_type = Value_impl<Config_umap>;
        using Object_type = std::unordered_map<String_type, Value_type>;
        using Array_type = std::vector<Value_type>;
        using Pair_type = typename Object_type::value_type;

        static Value_type& add(Object_type& obj, const String_type& name, const Value_type& value)
        {
            return obj[name] = value;
        }
        static Value_type& add(Object_type& obj, const String_type& name, Value_type&& value)
        {
            return obj[name] = std::move(value);
        }
        static const String_type& get_name(const Pair_type& pair) { return pair.first; }
        static const Value_type& get_value(const Pair_type& pair) { return pair.second; }
    };

    using wConfig = Config_vector<std::wstring>;
    using wValue = wConfig::Value_type;
    using wObject = wConfig::Object_type;
    using wArray = wConfig::Array_type;
    using wPair = wConfig::Pair_type;

    using wumConfig = Config_umap<std::wstring>;
    using wumValue = wumConfig::Value_type;
    using wumObject = wumConfig::Object_type;
    using wumArray = wumConfig::Array_type;

    // ---- reading

    // A failed read: where (line and column from 1) and why.
    struct Error_position
    {
        unsigned int line_ = 0;
        unsigned int column_ = 0;
        std::string reason_;
    };

    // Containers one inside the other; one more fails with "nesting too deep".
    // The walks over a value (writing, comparing, copying, freeing, the tree
    // built on it) recurse once per level, so this bounds their stack too.
    constexpr unsigned c_maxDepth = 256;

    // Replaces value with the first JSON value of text; throws Error_position.
    void read_string_or_throw(const std::wstring& text, wumValue& value);
    void read_string_or_throw(const std::wstring& text, wValue& value);

    // The same, false instead of the exception.
    bool read_string(const std::wstring& text, wumValue& value);
    bool read_string(const std::wstring& text, wValue& value);

    // Decoder for "\u" escapes: gets the output, the backslash that opens the
    // escape and the end of the string's content; returns how many input
    // characters it consumed from the backslash, or 0 to leave the escape to
    // the reader. Empty until installed at start-up.
    using FixUtf16Hook = boost::function<std::size_t(std::wstring& out, std::wstring::const_iterator backslash,
                                                     std::wstring::const_iterator end)>;
    extern FixUtf16Hook g_fixUtf16Hook;

    // The reader's unescaping of one string's content (without the quotes).
    std::wstring substitute_esc_chars(std::wstring::const_iterator begin, std::wstring::const_iterator end);

    // ---- writing

    enum Output_options
    {
        none = 0,
        pretty_print = 0x01,
        raw_utf8 = 0x02,           // printable characters beyond ASCII written as they are
        remove_trailing_zeros = 0x04,
        single_line_arrays = 0x08, // indented, but arrays of plain values on one line
        always_escape_nonascii = 0x10 // what happens anyway without raw_utf8; raw_utf8 wins
    };

    constexpr unsigned c_defaultPrecision = 17;

    void write_stream(const wumValue& value, std::wostream& os, int options = none,
                      unsigned precision = c_defaultPrecision);
    void write_stream(const wValue& value, std::wostream& os, int options = none,
                      unsigned precision = c_defaultPrecision);

    std::wstring write_string(const wumValue& value, int options = none, unsigned precision = c_defaultPrecision);
    std::wstring write_string(const wValue& value, int options = none, unsigned precision = c_defaultPrecision);
}
