/*
 * Writes the values of a described record as a sequence of msgpack items and reads them back. Each
 * Serialize overload packs a type tag and then the value into the wrapper's byte array; the
 * matching Deserialize overload checks the tag and then takes the value with operator>> or Get.
 * All of these reads go through Next, which parses one item at m_offset and moves past it, so both
 * sides must handle the same values in the same order. Counts found in the payload are compared
 * with the bytes left before room is made for them. CheckAllUsed belongs after the last read and
 * refuses leftover bytes.
 */
#include "QmMeta/QmMetaMsgpackSerializer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>

#include <boost/any.hpp>
#include <msgpack/object_fwd.hpp>
#include <msgpack/unpack_decl.hpp>
#include <msgpack/unpack_exception.hpp>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Utils/Text/Utf16Decoder.h"

namespace QmMeta
{
    namespace
    {
        // Counts and lengths travel as 32-bit numbers, so the writers assert this limit before
        // they narrow a size_t.
        const std::uint64_t c_maxCount = std::numeric_limits<std::uint32_t>::max();

        // Short input, a wrong length and leftover bytes are raised here as ESS::Exception. An
        // item of the wrong kind or range is thrown as msgpack::type_error instead, so callers
        // must expect both.
        [[noreturn]] void Fail(const std::string& text)
        {
            ESS::DoExceptionPayload<ESS::Exception>(ESS_LOCATION, ESS::ToWide(text), boost::any());
        }

        [[noreturn]] void NotEnough(const std::string& what)
        {
            Fail("Not enough byte to deserialize " + what);
        }

        // Big-endian, as msgpack stores numbers: bytes 01 02 give 0x0102, which is 258. The
        // loaders do not check bounds; Next does that before calling them.
        std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

        std::uint32_t Load32(const std::uint8_t* p)
        {
            // Each byte is widened to unsigned 32 bits first, because a plain int shifted by 24
            // could run into its sign bit.
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                   std::uint32_t(p[3]);
        }

        std::uint64_t Load64(const std::uint8_t* p) { return (std::uint64_t(Load32(p)) << 32) | Load32(p + 4); }

        // The inverse of Load32, with the highest byte first.
        void Store32(char* p, std::uint32_t v)
        {
            p[0] = static_cast<char>(v >> 24);
            p[1] = static_cast<char>(v >> 16);
            p[2] = static_cast<char>(v >> 8);
            p[3] = static_cast<char>(v);
        }

        const std::uint32_t c_replacement = 0xFFFD;

        // The tag of field types 1 to 10 travels in the signed form, that of
        // types 0 and 11 to 15 as an unsigned 8-bit value.
        template <class T>
        constexpr bool c_signedTag = !std::is_same<T, bool>::value && !std::is_same<T, std::wstring>::value &&
                                     !std::is_same<T, Utils::ByteArray>::value &&
                                     !std::is_same<T, EnumValue>::value && !std::is_same<T, SmartEnum>::value &&
                                     !std::is_same<T, IArray>::value;

        // Either branch yields a single byte, since msgpack packs 0 to 127 as the byte itself and
        // the codes end at 15. The tag of an int, code 3, is the byte 0x03.
        template <class T>
        void WriteTag(MsgPackSerializer& s)
        {
            const FieldType::Type tag = FieldType::GetTypeEnumValue<T>();
            if constexpr (c_signedTag<T>)
                s.Packer().pack_int32(tag);
            else
                s.Packer().pack_uint8(static_cast<std::uint8_t>(tag));
        }

        // Consumes the tag, so it must run exactly once and before the value is read. The two
        // forms differ for bad input: a tag of 300 reaches TypeCheckup in the signed form, but in
        // the unsigned form it already fails as msgpack::type_error because it does not fit 8
        // bits.
        template <class T>
        void ReadTag(MsgPackDeserializer& d)
        {
            if constexpr (c_signedTag<T>)
            {
                std::int32_t tag = 0;
                d >> tag;
                TypeCheckup<T>(static_cast<FieldType::Type>(tag));
            }
            else
            {
                std::uint8_t tag = 0;
                d >> tag;
                TypeCheckup<T>(static_cast<FieldType::Type>(tag));
            }
        }

        // What a vector's elements are, for the message of a count that cannot fit.
        std::string ElementTypeName(const FieldType& element)
        {
            // Indexed by the type code, so the order must follow FieldType::Type from 0 to 13;
            // tString, code 10, picks the eleventh entry.
            static const char* const c_simple[] = {
                typeid(bool).name(),           typeid(unsigned char).name(), typeid(short).name(),
                typeid(int).name(),            typeid(long).name(),          typeid(unsigned short).name(),
                typeid(unsigned int).name(),   typeid(unsigned long).name(), typeid(float).name(),
                typeid(double).name(),         typeid(std::string).name(),   typeid(std::wstring).name(),
                typeid(Utils::ByteArray).name(), typeid(EnumValue).name()};
            if (element.m_type >= FieldType::tBool && element.m_type <= FieldType::tEnumValue)
                return c_simple[element.m_type];
            if (element.m_complexType)
                return element.m_complexType->TypeIdName();
            if (element.m_enumInfo)
                return element.m_enumInfo->m_typeIdName;
            // What remains is a vector of vectors, which has neither a record description nor enum
            // information.
            return typeid(IArray).name();
        }

        // Declared ahead because the two overloads call each other for nested records.
        std::uint64_t SmallestSize(const Info& info);

        // The fewest payload bytes a value of the type takes: a tag and a
        // one-byte value or count for most types, five bytes for a float or
        // a double (read from a float 32), the fields of a nested record.
        std::uint64_t SmallestSize(const FieldType& type)
        {
            switch (type.m_type)
            {
            case FieldType::tFloat:
            case FieldType::tDouble:
                return 1 + 5;
            case FieldType::tComplexType:
                // No tag is added for the record itself, so a record without fields or base counts
                // as 0 bytes. CheckCount has to cope with that.
                return SmallestSize(*type.m_complexType);
            default:
                return 1 + 1;
            }
        }

        // Adds the base chain and the fields: an int and a double without a base need at least 2 +
        // 6 = 8 bytes. The result must stay a lower bound, because CheckCount would refuse valid
        // vectors if it were too high.
        std::uint64_t SmallestSize(const Info& info)
        {
            std::uint64_t size = info.Base() ? SmallestSize(*info.Base()) : 0;
            for (const Field& field : info.Fields())
                size += SmallestSize(field.m_type);
            return size;
        }
    }

    // ---- writing

    void MsgPackSerializer::ByteArrayWrapper::Grow(std::size_t more)
    {
        static const std::size_t c_minCapacity = 64;
        const std::size_t used = m_out->Size();
        // Takes the largest of the need, twice the old capacity and the minimum. With 60 bytes
        // used, a capacity of 64 and 10 more to come, max(70, 128, 64) gives 128. Doubling keeps
        // the copying cheap when many small items are appended.
        const std::size_t capacity = std::max({used + more, 2 * m_out->Capacity(), c_minCapacity});
        Utils::ByteArray grown(std::size_t(0), std::uint8_t(0), capacity);
        if (used != 0)
            grown.Append(m_out->Data(), used, false);
        *m_out = grown;
    }

    MsgPackSerializer& MsgPackSerializer::Put(const std::uint8_t* data, std::size_t size)
    {
        ESS_ASSERT(size <= c_maxCount);
        // The v4 raw form has no 8-bit length header: it uses one byte for lengths below 32, then
        // three, then five. This matters because Next refuses 0xd9, the header that the newer
        // string form would use for a text of, say, 40 bytes.
        m_packer.pack_v4raw(static_cast<std::uint32_t>(size));
        m_packer.pack_v4raw_body(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
        return *this;
    }

    // Writes the five bytes by hand so that a float always travels as a float 32 item; the float
    // readers accept only 0xca and 0xcb, not integers. The value 1.0f becomes ca 3f 80 00 00. The
    // bits are copied with memcpy because reading a float through an integer pointer is undefined.
    void MsgPackSerializer::PutFloat(float value)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        char buf[5] = {static_cast<char>(0xca)};
        Store32(buf + 1, bits);
        m_wrapper.write(buf, sizeof(buf));
    }

    void MsgPackSerializer::PutDouble(double value)
    {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        char buf[9] = {static_cast<char>(0xcb)};
        // The high half goes first, so that Load64 puts the two halves back in order.
        Store32(buf + 1, static_cast<std::uint32_t>(bits >> 32));
        Store32(buf + 5, static_cast<std::uint32_t>(bits));
        m_wrapper.write(buf, sizeof(buf));
    }

    using Writer = SerializationProtocol<MsgPackSerializer>;

    void Writer::Serialize(MsgPackSerializer& s, bool* value)
    {
        WriteTag<bool>(s);
        // Sent as the number 0 or 1, not as a msgpack boolean: Next files booleans under kOther,
        // which ReadInteger refuses.
        s.Packer().pack_uint8(*value ? 1 : 0);
    }

    void Writer::Serialize(MsgPackSerializer& s, unsigned char* value)
    {
        WriteTag<unsigned char>(s);
        s.Packer().pack_uint8(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, short* value)
    {
        WriteTag<short>(s);
        // msgpack chooses the shortest form for the value: 5 and -1 take one byte each, 300 takes
        // three. The reader therefore goes by the value and not by the encoded width.
        s.Packer().pack_int16(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, int* value)
    {
        WriteTag<int>(s);
        s.Packer().pack_int32(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, long* value)
    {
        WriteTag<long>(s);
        // 64 bits hold a long of either common width without loss.
        s.Packer().pack_int64(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, unsigned short* value)
    {
        WriteTag<unsigned short>(s);
        s.Packer().pack_uint16(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, unsigned int* value)
    {
        WriteTag<unsigned int>(s);
        s.Packer().pack_uint32(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, unsigned long* value)
    {
        WriteTag<unsigned long>(s);
        s.Packer().pack_uint64(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, float* value)
    {
        WriteTag<float>(s);
        s.PutFloat(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, double* value)
    {
        WriteTag<double>(s);
        s.PutDouble(*value);
    }

    void Writer::Serialize(MsgPackSerializer& s, std::string* value)
    {
        WriteTag<std::string>(s);
        // The bytes go out unchanged, with no check of their encoding. An empty string still
        // writes a raw item of length 0, unlike an empty byte array.
        s.Put(reinterpret_cast<const std::uint8_t*>(value->data()), value->size());
    }

    void Writer::Serialize(MsgPackSerializer& s, std::wstring* value)
    {
        WriteTag<std::wstring>(s);
        // UTF-16: a character above U+FFFF takes a surrogate pair; values
        // beyond U+10FFFF have no UTF-16 form and travel as U+FFFD.
        std::uint64_t units = 0;
        // The count precedes the units, so the text is walked twice. The ranges tested here must
        // match those of the second loop, or the reader would take too few or too many items. One
        // ASCII letter and U+1F600 give 1 + 2 = 3 units.
        for (const wchar_t c : *value)
        {
            // Where wchar_t is a signed 32-bit type, a negative value becomes a huge unsigned one
            // and ends in the replacement branch.
            const std::uint32_t u = static_cast<std::uint32_t>(c);
            units += (u > 0xFFFF && u <= 0x10FFFF) ? 2 : 1;
        }
        ESS_ASSERT(units <= c_maxCount);
        msgpack::packer<MsgPackSerializer::ByteArrayWrapper>& packer = s.Packer();
        packer.pack_uint32(static_cast<std::uint32_t>(units));
        for (const wchar_t c : *value)
        {
            const std::uint32_t u = static_cast<std::uint32_t>(c);
            // Surrogates already in the text also come this way and are written as they stand,
            // which covers platforms with a 16-bit wchar_t.
            if (u <= 0xFFFF)
            {
                packer.pack_uint16(static_cast<std::uint16_t>(u));
            }
            else if (u <= 0x10FFFF)
            {
                // Removing 0x10000 leaves 20 bits, ten for each surrogate. U+1F600 gives v =
                // 0xF600, whose upper bits 0x3D make 0xD83D and whose lower bits 0x200 make
                // 0xDE00.
                const std::uint32_t v = u - 0x10000;
                packer.pack_uint16(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
                packer.pack_uint16(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
            }
            else
            {
                packer.pack_uint16(static_cast<std::uint16_t>(c_replacement));
            }
        }
    }

    void Writer::Serialize(MsgPackSerializer& s, Utils::ByteArray* value)
    {
        WriteTag<Utils::ByteArray>(s);
        const std::size_t count = value->Size();
        ESS_ASSERT(count <= c_maxCount);
        s.Packer().pack_uint32(static_cast<std::uint32_t>(count));
        // The length is sent twice, as the count and again in the raw header, and the reader
        // compares them. Three bytes ab cd ef travel as 0c 03 a3 ab cd ef. An empty array ends
        // after its count, and the reader relies on that.
        if (count != 0)
            s.Put(value->Data(), count);
    }

    void Writer::Serialize(MsgPackSerializer& s, EnumValue* value)
    {
        WriteTag<EnumValue>(s);
        // Both enum kinds travel as a 32-bit number and differ only in their tag, 13 here and 14
        // for a SmartEnum.
        s.Packer().pack_int32(value->Get());
    }

    void Writer::Serialize(MsgPackSerializer& s, SmartEnum* value)
    {
        WriteTag<SmartEnum>(s);
        s.Packer().pack_int32(value->CastToInt());
    }

    // Writes the tag and the count only; the elements follow through later calls. A vector of
    // three elements starts with 0f 03.
    void Writer::SerializeVectorHeader(MsgPackSerializer& s, const DispatchedVector& v)
    {
        WriteTag<IArray>(s);
        const std::size_t count = v.m_vector->Size();
        ESS_ASSERT(count <= c_maxCount);
        s.Packer().pack_uint32(static_cast<std::uint32_t>(count));
    }

    // ---- reading

    struct MsgPackDeserializer::Item
    {
        // The kind says which of the value members below is meaningful. Integers are sorted by
        // sign and not by encoding, so a signed item holding 5 is kPositive.
        enum Kind
        {
            kPositive,
            kNegative,
            kFloat32,
            kFloat64,
            kRaw,
            kOther, // nil, boolean
        };

        Kind m_kind = kOther;
        std::uint64_t m_unsigned = 0; // kPositive
        std::int64_t m_signed = 0;    // kNegative
        float m_float = 0;            // kFloat32
        double m_double = 0;          // kFloat64
        // Points into the source bytes, so it is valid only as long as they are.
        const std::uint8_t* m_raw = nullptr;
        std::size_t m_rawSize = 0;
    };

    // Keeps a pointer to the source bytes and makes no copy, so they must stay alive and unchanged
    // while this object or a pointer from Get is in use.
    MsgPackDeserializer::MsgPackDeserializer(const Utils::ByteArray& source)
        : m_data(source.IsNull() ? nullptr : source.Data()),
          m_size(source.Size()),
          m_offset(0)
    {
    }

    // Parses one item. Returns false when the input ends before the item does, and throws for item
    // types that are not accepted. m_offset moves only on success, so it never passes m_size and
    // the subtraction below cannot wrap.
    bool MsgPackDeserializer::Next(Item& item)
    {
        const std::size_t left = m_size - m_offset;
        if (left == 0)
            return false;
        const std::uint8_t* p = m_data + m_offset;
        const std::uint8_t b = p[0];
        // Becomes the length of the whole item, header included.
        std::size_t size = 1;

        if (b <= 0x7f)
        {
            item.m_kind = Item::kPositive;
            item.m_unsigned = b;
        }
        else if (b >= 0xe0)
        {
            item.m_kind = Item::kNegative;
            // The byte is its own value: 0xff is -1 and 0xe0 is -32.
            item.m_signed = static_cast<std::int8_t>(b);
        }
        else if (b <= 0x9f || (b >= 0xdc && b <= 0xdf))
        {
            // A map or an array is never a value here; refused before its
            // count is even looked at.
            throw msgpack::type_error();
        }
        else if (b <= 0xbf)
        {
            item.m_kind = Item::kRaw;
            // The low five bits are the length: 0xa3 announces 3 bytes, so the item takes 4.
            item.m_rawSize = b & 0x1f;
            size = 1 + item.m_rawSize;
        }
        else
        {
            // Only 0xc0 to 0xdb get here.
            switch (b)
            {
            case 0xc0:
            case 0xc2:
            case 0xc3:
                item.m_kind = Item::kOther;
                break;
            case 0xca:
            case 0xcb:
            case 0xcc:
            case 0xcd:
            case 0xce:
            case 0xcf:
            case 0xd0:
            case 0xd1:
            case 0xd2:
            case 0xd3:
            {
                // Value widths for 0xca to 0xd3 in order: two floats, four unsigned and four
                // signed integers. 0xcd has index 3 and so is 2 bytes wide.
                static const std::uint8_t c_widths[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
                const std::size_t width = c_widths[b - 0xca];
                size = 1 + width;
                // Cannot wait for the common check at the end, because the value bytes are loaded
                // right below.
                if (left < size)
                    return false;
                const std::uint8_t* v = p + 1;
                const std::uint64_t bits =
                    width == 1 ? v[0] : width == 2 ? Load16(v) : width == 4 ? Load32(v) : Load64(v);
                if (b == 0xca)
                {
                    const std::uint32_t bits32 = static_cast<std::uint32_t>(bits);
                    item.m_kind = Item::kFloat32;
                    std::memcpy(&item.m_float, &bits32, sizeof(bits32));
                }
                else if (b == 0xcb)
                {
                    item.m_kind = Item::kFloat64;
                    std::memcpy(&item.m_double, &bits, sizeof(bits));
                }
                else if (b <= 0xcf)
                {
                    item.m_kind = Item::kPositive;
                    item.m_unsigned = bits;
                }
                else
                {
                    // Sign-extend from the encoded width.
                    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
                    // For int 8 the shift is 56: 0xfe moves to the top byte, and the signed shift
                    // back fills with ones and gives -2. For int 64 the shift is 0.
                    const std::int64_t value = static_cast<std::int64_t>(bits << shift) >> shift;
                    // Filing non-negative values as kPositive lets an unsigned target accept a
                    // number that was packed in a signed form.
                    if (value >= 0)
                    {
                        item.m_kind = Item::kPositive;
                        item.m_unsigned = static_cast<std::uint64_t>(value);
                    }
                    else
                    {
                        item.m_kind = Item::kNegative;
                        item.m_signed = value;
                    }
                }
                break;
            }
            case 0xda:
            case 0xdb:
            {
                // The type byte plus a length of 2 or 4 bytes. These must be present before the
                // length is read; whether the body is there too is checked at the end.
                const std::size_t header = (b == 0xda) ? 3 : 5;
                if (left < header)
                    return false;
                item.m_kind = Item::kRaw;
                item.m_rawSize = (b == 0xda) ? Load16(p + 1) : Load32(p + 1);
                size = header + item.m_rawSize;
                break;
            }
            default:
                // 0xc1, bin (0xc4-0xc6), ext (0xc7-0xc9, 0xd4-0xd8), str 8 (0xd9).
                throw msgpack::parse_error("parse error");
            }
        }

        // Catches a raw item whose announced body runs past the input, before a pointer to it is
        // handed out.
        if (left < size)
            return false;
        // The body is the last m_rawSize bytes of the item, whichever header came before it.
        if (item.m_kind == Item::kRaw)
            item.m_raw = p + (size - item.m_rawSize);
        m_offset += size;
        return true;
    }

    // Reads an integer of any encoded width and accepts it if the value fits T. For a uint8, 200
    // passes while 300 and -1 throw msgpack::type_error, as floats and raws do. On failure value
    // keeps its old content.
    template <class T>
    MsgPackDeserializer& MsgPackDeserializer::ReadInteger(T& value)
    {
        Item item;
        if (!Next(item))
            NotEnough(typeid(T).name());
        if (item.m_kind == Item::kPositive)
        {
            // Compared as unsigned 64-bit numbers, so values above the int64 range are refused and
            // do not turn negative.
            if (item.m_unsigned > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw msgpack::type_error();
            value = static_cast<T>(item.m_unsigned);
        }
        else if constexpr (std::is_signed<T>::value)
        {
            // The kind is tested first, because m_signed means something only for kNegative.
            if (item.m_kind != Item::kNegative ||
                item.m_signed < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                throw msgpack::type_error();
            value = static_cast<T>(item.m_signed);
        }
        else
        {
            throw msgpack::type_error();
        }
        return *this;
    }

    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::uint8_t& value) { return ReadInteger(value); }
    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::int16_t& value) { return ReadInteger(value); }
    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::int32_t& value) { return ReadInteger(value); }
    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::int64_t& value) { return ReadInteger(value); }
    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::uint16_t& value) { return ReadInteger(value); }
    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::uint32_t& value) { return ReadInteger(value); }
    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::uint64_t& value) { return ReadInteger(value); }

    // Accepts both float widths and rounds a double to the nearest float precision. Integer items
    // are refused, even for whole numbers.
    MsgPackDeserializer& MsgPackDeserializer::operator>>(float& value)
    {
        Item item;
        if (!Next(item))
            NotEnough(typeid(float).name());
        if (item.m_kind == Item::kFloat32)
            value = item.m_float;
        else if (item.m_kind == Item::kFloat64)
            value = static_cast<float>(item.m_double);
        else
            throw msgpack::type_error();
        return *this;
    }

    MsgPackDeserializer& MsgPackDeserializer::operator>>(double& value)
    {
        Item item;
        if (!Next(item))
            NotEnough(typeid(double).name());
        // Widening a float 32 is exact, and it is the reason SmallestSize counts a double as six
        // bytes.
        if (item.m_kind == Item::kFloat32)
            value = item.m_float;
        else if (item.m_kind == Item::kFloat64)
            value = item.m_double;
        else
            throw msgpack::type_error();
        return *this;
    }

    MsgPackDeserializer& MsgPackDeserializer::operator>>(std::string& value)
    {
        Item item;
        if (!Next(item))
            NotEnough(typeid(std::string).name());
        if (item.m_kind != Item::kRaw)
            throw msgpack::type_error();
        // Copies the bytes, so the string does not depend on the source afterwards.
        value.assign(reinterpret_cast<const char*>(item.m_raw), item.m_rawSize);
        return *this;
    }

    // Returns a pointer into the source and copies nothing. The raw's own length must equal count,
    // which the caller has read separately.
    const std::uint8_t* MsgPackDeserializer::Get(std::size_t count)
    {
        Item item;
        if (!Next(item))
            NotEnough("raw bytes array");
        if (item.m_kind != Item::kRaw)
            throw msgpack::type_error();
        if (item.m_rawSize != count)
            Fail("Wrong size");
        return item.m_raw;
    }

    void MsgPackDeserializer::CheckCount(std::uint64_t count, std::uint64_t itemSize, const std::string& what) const
    {
        // Dividing avoids count * itemSize, which could overflow. With 10 bytes left and items of
        // at least 6 bytes, 10 / 6 = 1, so a count of 2 is refused. The max keeps the divisor from
        // being 0 for records without fields. Nothing is consumed.
        if (count > Remaining() / std::max<std::uint64_t>(itemSize, 1))
            NotEnough(what);
    }

    using Reader = SerializationProtocol<MsgPackDeserializer>;

    namespace
    {
        // Tag, tag check, value: the rule of every type read as itself.
        template <class T>
        void ReadPlain(MsgPackDeserializer& d, T* value)
        {
            ReadTag<T>(d);
            d >> *value;
        }
    }

    void Reader::Deserialize(MsgPackDeserializer& d, bool* value)
    {
        ReadTag<bool>(d);
        // Any value from 1 to 255 reads as true; a larger or negative one throws.
        std::uint8_t v = 0;
        d >> v;
        *value = (v != 0);
    }

    void Reader::Deserialize(MsgPackDeserializer& d, unsigned char* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, short* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, int* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, long* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, unsigned short* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, unsigned int* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, unsigned long* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, float* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, double* value) { ReadPlain(d, value); }
    void Reader::Deserialize(MsgPackDeserializer& d, std::string* value) { ReadPlain(d, value); }

    void Reader::Deserialize(MsgPackDeserializer& d, std::wstring* value)
    {
        ReadTag<std::wstring>(d);
        std::uint32_t units = 0;
        d >> units;
        // Each unit takes at least one byte, so this also bounds the reserve below by the size of
        // the input.
        d.CheckCount(units, 1, typeid(std::uint16_t).name());
        value->clear();
        value->reserve(units);
        // A lone surrogate comes back as the unit it was written from.
        Utils::Utf16Decoder decoder(*value, Utils::Utf16Decoder::KeepLoneSurrogates);
        for (std::uint32_t i = 0; i < units; ++i)
        {
            // A 16-bit target makes an item above 65535 fail instead of being cut down.
            std::uint16_t unit = 0;
            d >> unit;
            decoder.Add(unit);
        }
        decoder.Finish();
    }

    void Reader::Deserialize(MsgPackDeserializer& d, Utils::ByteArray* value)
    {
        ReadTag<Utils::ByteArray>(d);
        std::uint32_t count = 0;
        d >> count;
        // The writer sends no raw after a count of 0, so calling Get here would take the next
        // value's item.
        if (count == 0)
        {
            *value = Utils::ByteArray();
            return;
        }
        // Refuses an impossible count before Get looks at the raw item.
        d.CheckCount(count, 1, "raw bytes array");
        // The block is made only once the raw has shown the same length.
        const std::uint8_t* bytes = d.Get(count);
        *value = Utils::ByteArray(bytes, count, 0);
    }

    void Reader::Deserialize(MsgPackDeserializer& d, EnumValue* value)
    {
        ReadTag<EnumValue>(d);
        std::int32_t v = 0;
        d >> v;
        value->Set(v);
    }

    void Reader::Deserialize(MsgPackDeserializer& d, SmartEnum* value)
    {
        ReadTag<SmartEnum>(d);
        // Read as a plain 32-bit number first; FromInt then gets it wrapped in an EnumValue.
        std::int32_t v = 0;
        d >> v;
        value->FromInt(EnumValue(v), true);
    }

    void Reader::DeserializeVectorHeader(MsgPackDeserializer& d, const DispatchedVector& v)
    {
        ReadTag<IArray>(d);
        std::uint32_t count = 0;
        d >> count;
        // Elements are made as they are read: a count that the rest could
        // only just hold must not cost memory for elements that never come.
        const FieldType& element = *v.m_field.m_type.m_elementType;
        // With 12 bytes left, a vector of doubles can hold at most 12 / 6 = 2 elements, so a count
        // of 3 fails here, before the vector is touched.
        d.CheckCount(count, SmallestSize(element), ElementTypeName(element));
        v.m_vector->ResizeLazily(count);
    }

    // To be called once the whole record has been read. Leftover bytes usually mean that the
    // payload was written from a different description.
    void QmMetaMsgpackSerializer::CheckAllUsed(const MsgPackDeserializer& decoder)
    {
        const std::size_t left = decoder.Remaining();
        if (left != 0)
            Fail("After deserialization " + std::to_string(left) + " bytes left unused. Possibly wrong input data.");
    }
}
