/*
 * Tests the msgpack serializer both by exact bytes and by value. On the wire each field is its
 * type code followed by its value, while base and nested records are flattened in place without a
 * marker of their own. Write and Read wrap the serializer, Failure turns an exception into a
 * comparable string, and OracleObjects parses the same bytes with msgpack-cxx as an independent
 * check. A table of payloads drives reading, writing and error cases; the other tests cover
 * integer and string boundaries, round trips, vector counts and left-over bytes.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "MsgpackCases.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"
#include "QmMetaTestRecords.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using Bytes = std::vector<std::uint8_t>;
    using QmMeta::QmMetaMsgpackSerializer;
    using namespace QmMetaTest;

    Utils::ByteArray ToArray(const Bytes& bytes)
    {
        // data() of an empty vector may be null, so empty input becomes a default ByteArray
        // instead of being passed on as a pointer.
        return bytes.empty() ? Utils::ByteArray() : Utils::ByteArray(bytes.data(), bytes.size());
    }

    Bytes ToBytes(const Utils::ByteArray& ba)
    {
        return ba.IsEmpty() ? Bytes() : Bytes(ba.Data(), ba.Data() + ba.Size());
    }

    Bytes ToBytes(const msgpack::sbuffer& buffer)
    {
        // The buffer holds char, which may be signed. Conversion to uint8_t wraps modulo 256, so a
        // byte such as 0xcc keeps its value.
        return Bytes(buffer.data(), buffer.data() + buffer.size());
    }

    template <class T>
    Bytes Write(T& record)
    {
        // Serialize appends to its output, so a fresh array is needed for the result to hold this
        // record alone.
        Utils::ByteArray out;
        QmMetaMsgpackSerializer::Serialize(record, out);
        return ToBytes(out);
    }

    template <class T>
    void Read(T& record, const Bytes& bytes)
    {
        QmMetaMsgpackSerializer::Deserialize(record, ToArray(bytes));
    }

    // msgpack-cxx's view of a payload: every object in order. Fails the test
    // when it does not parse as a whole.
    std::vector<msgpack::object_handle> OracleObjects(const Bytes& bytes)
    {
        std::vector<msgpack::object_handle> objects;
        std::size_t offset = 0;
        // unpack moves offset past one object per call and throws if the last one is cut short.
        // Each handle owns the memory of its object, so results stay valid while the returned
        // vector lives.
        while (offset < bytes.size())
            objects.push_back(msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset));
        EXPECT_EQ(offset, bytes.size());
        return objects;
    }

    const MsgpackCase& CaseNamed(const std::string& name)
    {
        for (const MsgpackCase& c : MsgpackCases())
        {
            if (name == c.name)
                return c;
        }
        // Throwing makes a misspelt or renamed row fail the test under its name, instead of
        // comparing against some other payload.
        throw std::invalid_argument(name);
    }

    // The exception's kind and text as one comparable string.
    template <class F>
    std::string Failure(F&& f)
    {
        try
        {
            f();
        }
        catch (const QmMeta::SmartEnum::ConvertionException&)
        {
            return "ConvertionException";
        }
        catch (const ESS::Exception& e)
        {
            // The handler also catches derived exceptions, and typeid on the reference gives the
            // real type. A subclass is therefore reported as unexpected and cannot pass for a
            // plain ESS::Exception with the same text.
            if (typeid(e) != typeid(ESS::Exception))
                return std::string("unexpected ") + typeid(e).name();
            return "ESS: " + Utils::WstringToUtf8(e.Message());
        }
        catch (const msgpack::type_error&)
        {
            return "type_error";
        }
        catch (const msgpack::unpack_error& e)
        {
            // msgpack-cxx derives its parse and insufficient-bytes errors from unpack_error, so
            // the text is kept to tell them apart.
            return std::string("unpack_error: ") + e.what();
        }
        return "no failure";
    }

    class MsgpackTableTest : public testing::TestWithParam<MsgpackCase>
    {
    };

    TEST_P(MsgpackTableTest, ReadsAndWritesAsTabled)
    {
        const MsgpackCase& c = GetParam();
        // The record arrives as a plain Object, so Read and Write work through its virtual
        // description and one test body serves each kind in the table.
        WithRecord(c.kind, [&](QmMeta::Object& record) {
            switch (c.outcome)
            {
            case Outcome::Reads:
            {
                // ASSERT leaves only this lambda, which is enough: a record that was read halfway
                // is not written back and compared.
                ASSERT_EQ(Failure([&] { Read(record, c.input); }), "no failure");
                // A row without an output expects its input back byte for byte. An output is given
                // where the writer sends other bytes than the reader accepted.
                const Bytes expected = c.output.empty() ? c.input : c.output;
                const Bytes written = Write(record);
                EXPECT_EQ(written, expected);
                // msgpack-cxx reads our bytes as a run of whole objects.
                OracleObjects(written);
                break;
            }
            case Outcome::EssError:
                EXPECT_EQ(Failure([&] { Read(record, c.input); }), "ESS: " + c.text);
                break;
            case Outcome::TypeError:
                EXPECT_EQ(Failure([&] { Read(record, c.input); }), "type_error");
                break;
            case Outcome::ParseError:
                EXPECT_EQ(Failure([&] { Read(record, c.input); }), "unpack_error: parse error");
                break;
            case Outcome::EnumError:
                EXPECT_EQ(Failure([&] { Read(record, c.input); }), "ConvertionException");
                break;
            }
        });
    }

    // The row name becomes part of the test name, so GoogleTest requires it to be unique and made
    // of letters, digits and underscores.
    INSTANTIATE_TEST_SUITE_P(Payloads, MsgpackTableTest, testing::ValuesIn(MsgpackCases()),
                             [](const testing::TestParamInfo<MsgpackCase>& row) { return std::string(row.param.name); });

    struct IntCase
    {
        long value;
        Bytes bytes; // after the tag
    };

    // Boundary values of the signed form, checked against msgpack-cxx both ways.
    const std::vector<IntCase> c_intCases = {
        {0, {0x00}},
        {127, {0x7f}},
        {128, {0xcc, 0x80}},
        {255, {0xcc, 0xff}},
        {256, {0xcd, 0x01, 0x00}},
        {65535, {0xcd, 0xff, 0xff}},
        {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
        {-1, {0xff}},
        {-32, {0xe0}},
        {-33, {0xd0, 0xdf}},
        {-128, {0xd0, 0x80}},
        {-129, {0xd1, 0xff, 0x7f}},
        {-32768, {0xd1, 0x80, 0x00}},
        {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
        {2147483647, {0xce, 0x7f, 0xff, 0xff, 0xff}},
        {-2147483648L, {0xd2, 0x80, 0x00, 0x00, 0x00}},
    };

    // These values lie outside the range of int, so the int test cannot use them, and the literals
    // need a 64-bit long. Size decides the form: 4294967295 still fits the 32-bit unsigned form
    // ce, one more needs cf, and -2147483649 is the first negative that needs d3.
    const std::vector<IntCase> c_longOnlyCases = {
        {4294967295L, {0xce, 0xff, 0xff, 0xff, 0xff}},
        {4294967296L, {0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {-2147483649L, {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
        {std::numeric_limits<long>::max(), {0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {std::numeric_limits<long>::min(), {0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };

    Bytes Tagged(std::uint8_t tag, const Bytes& value)
    {
        Bytes bytes(1 + value.size());
        bytes[0] = tag;
        std::copy(value.begin(), value.end(), bytes.begin() + 1);
        return bytes;
    }

    TEST(MsgpackIntegerTest, IntBoundariesMatchMsgpackCxxBothWays)
    {
        for (const IntCase& c : c_intCases)
        {
            SCOPED_TRACE(c.value);
            const int value = static_cast<int>(c.value);
            One<int> record(value);
            const Bytes ours = Write(record);
            // Positive values take the unsigned forms even though the field is signed: 127 is the
            // single byte 7f, while 128 becomes cc 80 and the whole payload 03 cc 80.
            EXPECT_EQ(ours, Tagged(0x03, c.bytes));

            msgpack::sbuffer peer;
            msgpack::packer<msgpack::sbuffer> packer(peer);
            packer.pack_int32(3);
            packer.pack_int32(value);
            EXPECT_EQ(ToBytes(peer), ours);

            One<int> back;
            Read(back, ToBytes(peer));
            EXPECT_EQ(back.m_value, value);
            // Object 0 is the type code and object 1 the value. The temporary vector lives until
            // the end of this statement, so the object is still valid when as() reads it.
            EXPECT_EQ(OracleObjects(ours).at(1).get().as<int>(), value);
        }
    }

    TEST(MsgpackIntegerTest, LongBoundariesMatchMsgpackCxxBothWays)
    {
        std::vector<IntCase> cases = c_intCases;
        cases.insert(cases.end(), c_longOnlyCases.begin(), c_longOnlyCases.end());
        for (const IntCase& c : cases)
        {
            SCOPED_TRACE(c.value);
            One<long> record(c.value);
            const Bytes ours = Write(record);
            EXPECT_EQ(ours, Tagged(0x04, c.bytes));

            msgpack::sbuffer peer;
            msgpack::packer<msgpack::sbuffer> packer(peer);
            packer.pack_int32(4);
            packer.pack_int64(c.value);
            EXPECT_EQ(ToBytes(peer), ours);

            One<long> back;
            Read(back, ToBytes(peer));
            EXPECT_EQ(back.m_value, c.value);
            EXPECT_EQ(OracleObjects(ours).at(1).get().as<long>(), c.value);
        }
    }

    TEST(MsgpackStringTest, RawHeaderByLengthMatchesMsgpackCxx)
    {
        // The raw form used here has no 8-bit length header. Up to 31 bytes the length sits in the
        // first byte, as in a0 + 31 = bf; from 32 on a 16-bit length follows da, and from 65536 on
        // a 32-bit length follows db.
        const struct
        {
            std::size_t length;
            Bytes header;
        } cases[] = {
            {0, {0xa0}},
            {31, {0xbf}},
            {32, {0xda, 0x00, 0x20}},
            {65535, {0xda, 0xff, 0xff}},
            {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.length);
            One<std::string> record(std::string(c.length, 'q'));
            const Bytes ours = Write(record);
            // One byte of type code, then header and text: length 32 gives 1 + 3 + 32 = 36. This
            // must hold before the header is cut out below, or the range could run past the end.
            ASSERT_EQ(ours.size(), 1 + c.header.size() + c.length);
            EXPECT_EQ(Bytes(ours.begin() + 1, ours.begin() + 1 + c.header.size()), c.header);

            msgpack::sbuffer peer;
            msgpack::packer<msgpack::sbuffer> packer(peer);
            packer.pack_int32(10);
            packer.pack_v4raw(static_cast<std::uint32_t>(c.length));
            packer.pack_v4raw_body(record.m_value.data(), static_cast<std::uint32_t>(c.length));
            EXPECT_EQ(ToBytes(peer), ours);

            One<std::string> back;
            Read(back, ToBytes(peer));
            EXPECT_EQ(back.m_value, record.m_value);
        }
    }

    TEST(MsgpackExampleTest, WorkedExampleIsTheTabledBytesAndMsgpackCxxPacksTheSame)
    {
        Example record;
        record.m_base = -5;
        record.m_flag = true;
        record.m_text = "abc";
        record.m_port = 300;
        record.m_names = {"x", "yz"};
        const std::uint8_t raw[] = {1, 2, 3};
        record.m_bytes = Utils::ByteArray(raw, sizeof(raw));
        record.m_inner.m_int = 200;

        const Bytes ours = Write(record);
        ASSERT_EQ(ours.size(), 31u);
        EXPECT_EQ(ours, CaseNamed("WorkedExample").input);

        msgpack::sbuffer peer;
        msgpack::packer<msgpack::sbuffer> p(peer);
        // The base's field leads, with no marker before it. The type codes are below 128, so each
        // packs to one byte whichever integer call is used.
        p.pack_int32(3).pack_int32(-5);
        // A bool travels as the integer 0 or 1, not as msgpack's own true and false.
        p.pack_uint8(0).pack_uint8(1);
        p.pack_int32(10).pack_v4raw(3).pack_v4raw_body("abc", 3);
        p.pack_int32(5).pack_uint16(300);
        // A vector sends its code and its element count, and then each element repeats its own
        // type code: 0f 02, 0a a1 x, 0a a2 y z.
        p.pack_uint8(15).pack_uint32(2);
        p.pack_int32(10).pack_v4raw(1).pack_v4raw_body("x", 1);
        p.pack_int32(10).pack_v4raw(2).pack_v4raw_body("yz", 2);
        // A byte array sends its length twice, once as a count and once in the raw header, giving
        // 0c 03 a3 01 02 03.
        p.pack_uint8(12).pack_uint32(3).pack_v4raw(3).pack_v4raw_body("\x01\x02\x03", 3);
        // The nested record adds no code or count of its own; only its Int field appears.
        p.pack_int32(3).pack_int32(200);
        EXPECT_EQ(ToBytes(peer), ours);

        Example back;
        Read(back, ToBytes(peer));
        EXPECT_EQ(back.m_base, -5);
        EXPECT_TRUE(back.m_flag);
        EXPECT_EQ(back.m_text, "abc");
        EXPECT_EQ(back.m_port, 300);
        EXPECT_EQ(back.m_names, (std::vector<std::string>{"x", "yz"}));
        EXPECT_EQ(ToBytes(back.m_bytes), (Bytes{1, 2, 3}));
        EXPECT_EQ(back.m_inner.m_int, 200);
    }

    TEST(MsgpackExampleTest, FieldsReadBeforeAFailureKeepTheirValues)
    {
        const Bytes full = CaseNamed("WorkedExample").input;
        Example record;
        // Cut inside the nested record's Int.
        const Bytes cut(full.begin(), full.end() - 1);
        // The payload ends in 03 cc c8, the Int 200. Without the last byte the header cc has no
        // value, so m_int keeps its 0 while the fields before it stay filled: a failed read does
        // not roll the record back. The i is the typeid name of int with GCC and Clang.
        EXPECT_EQ(Failure([&] { Read(record, cut); }), "ESS: " + NotEnough("i"));
        EXPECT_EQ(record.m_base, -5);
        EXPECT_EQ(record.m_text, "abc");
        EXPECT_EQ(ToBytes(record.m_bytes), (Bytes{1, 2, 3}));
        EXPECT_EQ(record.m_inner.m_int, 0);
    }

    TEST(MsgpackRoundTripTest, EveryFieldTypeSurvivesWriteAndRead)
    {
        // The values are picked to break if a field passes through a wrong type: 250 does not fit
        // a signed char, 65000 a short, 4000000000 an int, 1L << 40 anything of 32 bits, and
        // -1e300 a float.
        AllTypes record;
        record.m_bool = true;
        record.m_uchar = 250;
        record.m_short = -30000;
        record.m_int = -100000;
        record.m_long = 1L << 40;
        record.m_ushort = 65000;
        record.m_uint = 4000000000u;
        record.m_ulong = std::numeric_limits<unsigned long>::max();
        record.m_float = 0.1f;
        record.m_double = -1e300;
        record.m_string = "text \xc3\xa9";
        record.m_wstring = L"A\u00e9\U0001F600";
        record.m_bytes = Utils::ByteArray(std::string(300, 'b'));
        record.m_enumValue = QmMeta::EnumValue(-7);
        record.m_color = Color(Color::Green);
        record.m_ints = {1, -1, 1000};
        record.m_strings = {"", "s"};
        record.m_inner.m_int = 42;
        record.m_devices.resize(2);
        record.m_devices[1].m_uiName = L"Headset";
        record.m_example.m_names = {"n"};

        const Bytes first = Write(record);
        OracleObjects(first);
        AllTypes back;
        Read(back, first);
        EXPECT_EQ(back.m_bool, true);
        EXPECT_EQ(back.m_uchar, 250);
        EXPECT_EQ(back.m_short, -30000);
        EXPECT_EQ(back.m_int, -100000);
        EXPECT_EQ(back.m_long, 1L << 40);
        EXPECT_EQ(back.m_ushort, 65000);
        EXPECT_EQ(back.m_uint, 4000000000u);
        EXPECT_EQ(back.m_ulong, std::numeric_limits<unsigned long>::max());
        EXPECT_EQ(back.m_float, 0.1f);
        EXPECT_EQ(back.m_double, -1e300);
        EXPECT_EQ(back.m_string, record.m_string);
        EXPECT_EQ(back.m_wstring, record.m_wstring);
        EXPECT_EQ(ToBytes(back.m_bytes), ToBytes(record.m_bytes));
        EXPECT_EQ(back.m_enumValue.Get(), -7);
        EXPECT_EQ(back.m_color, Color(Color::Green));
        EXPECT_EQ(back.m_ints, record.m_ints);
        EXPECT_EQ(back.m_strings, record.m_strings);
        EXPECT_EQ(back.m_inner.m_int, 42);
        ASSERT_EQ(back.m_devices.size(), 2u);
        EXPECT_EQ(back.m_devices[1].m_uiName, L"Headset");
        EXPECT_EQ(back.m_example.m_names, record.m_example.m_names);
        // Writing the copy again compares the fields that have no check of their own above.
        EXPECT_EQ(Write(back), first);
    }

    TEST(MsgpackRoundTripTest, ByteArrayLongerThanAnUnpackerChunkReadsBackUnchanged)
    {
        Bytes raw(100000);
        for (std::size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<std::uint8_t>(i * 7);
        One<Utils::ByteArray> record(Utils::ByteArray(raw.data(), raw.size()));
        const Bytes payload = Write(record);
        One<Utils::ByteArray> back;
        Read(back, payload);
        EXPECT_EQ(ToBytes(back.m_value), raw);
        // The three objects are type code, count and raw body, so the body is at index 2.
        EXPECT_EQ(OracleObjects(payload).at(2).get().via.str.size, raw.size());
    }

    TEST(MsgpackRoundTripTest, EmptyAndNullByteArraysBothTravelAsZeroAndReadBackNull)
    {
        One<Utils::ByteArray> null;
        One<Utils::ByteArray> empty(Utils::ByteArray(std::size_t(0), std::uint8_t(0), 8));
        ASSERT_FALSE(empty.m_value.IsNull());
        // A count of 0 ends the field: no raw header a0 follows, as it would for an empty string.
        // The reader therefore cannot tell null from empty.
        EXPECT_EQ(Write(null), (Bytes{0x0c, 0x00}));
        EXPECT_EQ(Write(empty), (Bytes{0x0c, 0x00}));

        // Starting with old content shows that reading a zero count clears the field instead of
        // leaving it untouched.
        One<Utils::ByteArray> back(Utils::ByteArray(std::string("old")));
        Read(back, Write(empty));
        EXPECT_TRUE(back.m_value.IsNull());
    }

    TEST(MsgpackRoundTripTest, WideTextTravelsAsUtf16Units)
    {
        // The count is in UTF-16 units, and each unit is a plain integer without a type code. For
        // U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits 0x3D give D83D and its
        // lower ten bits 0x200 give DE00, hence 0b 02 cd d8 3d cd de 00. The cases need a wchar_t
        // of 32 bits.
        const struct
        {
            std::wstring text;
            Bytes bytes;
            std::wstring readBack;
        } cases[] = {
            {L"\U0001F600", {0x0b, 0x02, 0xcd, 0xd8, 0x3d, 0xcd, 0xde, 0x00}, L"\U0001F600"},
            {L"\U00010000", {0x0b, 0x02, 0xcd, 0xd8, 0x00, 0xcd, 0xdc, 0x00}, L"\U00010000"},
            {L"\U0010FFFF", {0x0b, 0x02, 0xcd, 0xdb, 0xff, 0xcd, 0xdf, 0xff}, L"\U0010FFFF"},
            {L"\u20ac", {0x0b, 0x01, 0xcd, 0x20, 0xac}, L"\u20ac"},
            // A lone surrogate is one unit and comes back as that unit.
            {std::wstring(1, static_cast<wchar_t>(0xDC00)), {0x0b, 0x01, 0xcd, 0xdc, 0x00},
             std::wstring(1, static_cast<wchar_t>(0xDC00))},
            // Beyond Unicode there is no UTF-16 form.
            {std::wstring(1, static_cast<wchar_t>(0x110000)), {0x0b, 0x01, 0xcd, 0xff, 0xfd}, L"\ufffd"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::PrintToString(c.bytes));
            One<std::wstring> record(c.text);
            EXPECT_EQ(Write(record), c.bytes);
            One<std::wstring> back;
            Read(back, c.bytes);
            EXPECT_EQ(back.m_value, c.readBack);
        }
    }

    // A default AllTypes in the shortest form of every value: its double as a
    // float 32, which the writer never sends.
    Bytes SmallestAllTypes()
    {
        AllTypes record;
        Bytes bytes = Write(record);
        const Bytes asDouble = {0x09, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0};
        const Bytes asFloat = {0x09, 0xca, 0, 0, 0, 0};
        // The double is found by its type code 09 together with the float 64 header cb and eight
        // zero bytes, so the test does not depend on the field's position.
        const auto at = std::search(bytes.begin(), bytes.end(), asDouble.begin(), asDouble.end());
        EXPECT_NE(at, bytes.end());
        // erase returns the place behind the removed bytes, and the shorter form goes in there.
        // Ten bytes become six, so the element shrinks from 64 to 60.
        bytes.insert(bytes.erase(at, at + static_cast<std::ptrdiff_t>(asDouble.size())), asFloat.begin(),
                     asFloat.end());
        return bytes;
    }

    TEST(MsgpackVectorTest, ACountIsBoundedByItsElementsSmallestEncoding)
    {
        // Base fields, nested records, vectors and floats all count.
        const Bytes element = SmallestAllTypes();
        ASSERT_EQ(element.size(), 60u);
        Bytes payload = {0x0f, 0x03};
        for (int i = 0; i < 3; ++i)
            payload.insert(payload.end(), element.begin(), element.end());

        One<std::vector<AllTypes>> record;
        EXPECT_EQ(Failure([&] { Read(record, payload); }), "no failure");
        EXPECT_EQ(record.m_value.size(), 3u);

        // One byte short of three elements: refused at the count, before any
        // element is made.
        payload.pop_back();
        One<std::vector<AllTypes>> shortOfThree;
        // After the code and count 179 bytes remain, while three elements need at least 3 * 60 =
        // 180. The message names the element type, which shows that the count was refused and not
        // a field inside an element.
        EXPECT_EQ(Failure([&] { Read(shortOfThree, payload); }), "ESS: " + NotEnough(typeid(AllTypes).name()));
        EXPECT_TRUE(shortOfThree.m_value.empty());
    }

    TEST(MsgpackVectorTest, ElementsAreMadeOnlyAsTheyAreRead)
    {
        // Ten devices announced, two whole ones and the start of a third sent:
        // the bytes could hold ten of the smallest devices.
        Bytes payload = {0x0f, 0x0a, 0x0b, 40};
        payload.insert(payload.end(), 40, 0x61);
        for (std::uint8_t b : {0x0b, 0x00, 0x0b, 0x00, 0x0b, 0x00, 0x0b})
            payload.push_back(b);

        One<std::vector<Device>> record;
        // The third device has a type code but no unit count, and j is the typeid name of unsigned
        // int with GCC and Clang. The vector then holds three elements, not the ten announced.
        EXPECT_EQ(Failure([&] { Read(record, payload); }), "ESS: " + NotEnough("j"));
        ASSERT_EQ(record.m_value.size(), 3u);
        EXPECT_EQ(record.m_value[0].m_pjName, std::wstring(40, L'a'));

        // A vector read again is cut to the new count.
        One<std::vector<Device>> reread;
        // More elements than the payload announces, so that the ones beyond the new count must be
        // removed.
        reread.m_value.resize(12);
        Read(reread, CaseNamed("DeviceVector").input);
        EXPECT_EQ(reread.m_value.size(), 2u);
    }

    TEST(MsgpackLeftOverTest, UnusedBytesAfterTheRecordAreCounted)
    {
        // 1 tag + 3 count + 3 raw header + 8993 bytes = 9000 bytes consumed.
        One<Utils::ByteArray> record(Utils::ByteArray(std::size_t(8993), std::uint8_t(0x55)));
        Bytes payload = Write(record);
        ASSERT_EQ(payload.size(), 9000u);
        // The record is already complete at byte 9000, so the padding is never read as fields;
        // 20000 - 9000 = 11000 bytes are reported.
        payload.resize(20000, 0x00);
        One<Utils::ByteArray> back;
        EXPECT_EQ(Failure([&] { Read(back, payload); }),
                  "ESS: After deserialization 11000 bytes left unused. Possibly wrong input data.");
    }

    TEST(MsgpackWriterTest, AppendsBehindExistingContent)
    {
        // A caller may put a header of its own in front; Serialize must neither clear nor
        // overwrite it.
        Utils::ByteArray out(std::string("HDR"));
        One<int> record(7);
        QmMetaMsgpackSerializer::Serialize(record, out);
        EXPECT_EQ(ToBytes(out), (Bytes{'H', 'D', 'R', 0x03, 0x07}));
    }
}
