/*
 * Supplies the expected results of reading a payload as one table of rows, each pairing a record
 * kind and its bytes with the outcome of the read. Two small helpers build the longer error
 * messages, so the wording stands in one place. MsgpackCases builds the table on its first call
 * and hands out the same constant table from then on. The rows run from payloads that survive a
 * round trip, through accepted variants, to those that end early or do not fit.
 */
#pragma once

// Byte tables of the msgpack payload: what the reader makes of an input and,
// when it reads, the bytes the writer gives back for it. The tests check every
// row; the fuzz seed writer turns every row's input into a seed.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "QmMetaTestRecords.h"

namespace QmMetaTest
{
    // Separates the layers that can refuse an input. Payloads that end early, leave bytes over or
    // carry another type's tag mostly give the ESS error; a value of the wrong kind or range gives
    // the msgpack type error; codes the unpacker does not take give its parse error.
    enum class Outcome
    {
        Reads,       // reads; written back it gives `output` (the input itself when empty)
        EssError,    // ESS::Exception whose message is `text`
        TypeError,   // msgpack::type_error
        ParseError,  // msgpack::unpack_error "parse error"
        EnumError,   // QmMeta::SmartEnum::ConvertionException
    };

    // The rows fill this struct by position, so reordering the fields or inserting one in the
    // middle shifts the values of the whole table.
    struct MsgpackCase
    {
        // Points at a string literal, so nothing has to own or free it.
        const char* name;
        // Selects the record the bytes are read into, and the result depends on it: the input of
        // BytesNull reads well as Bytes, while VectorMeetsBytesTag offers the same two bytes to an
        // IntVector and gets a mismatch.
        RecordKind kind;
        // The whole payload, which the read must use up completely; one byte too many is an error
        // in LeftOver. It may be empty: EmptyRecord reads that, while EmptyForInt and EmptyForBool
        // run out at once.
        std::vector<std::uint8_t> input;
        Outcome outcome;
        // Because empty stands for "same as input", a row cannot state that a non-empty input is
        // written back as no bytes. Rows in the group of other encodings fill it in, since there
        // the writer's form differs from what was read.
        std::vector<std::uint8_t> output; // Reads only; empty: same as input
        // The complete message and not a part of it, so a change in wording has to be made here
        // too. The other exceptions are told apart by their type alone.
        std::string text;                 // EssError only
    };

    // The argument is mostly the name typeid gives for the type being read. The one-letter names
    // in the rows, such as "i" for int, "h" for unsigned char and "t" for unsigned short, are
    // those of the Itanium C++ ABI used by GCC and Clang. Longer names, as for std::string and
    // Device, are taken from typeid when the table is built.
    inline std::string NotEnough(const std::string& what)
    {
        return "Not enough byte to deserialize " + what;
    }

    // Both numbers are type tags, printed in decimal although the rows write them in hexadecimal:
    // StringMeetsIntTag expects 0x0a and meets 0x03, so its message says 10 and 3. The parameters
    // are signed because a tag can be read as a negative number, as in IntTagMinusOne with -1.
    inline std::string Mismatch(int expected, int actual)
    {
        return "Another type expected: expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual);
    }

    // Returns a reference to the shared table, so callers may keep references to its rows while
    // the program runs; the rows are constant and never move.
    inline const std::vector<MsgpackCase>& MsgpackCases()
    {
        using K = RecordKind;
        using O = Outcome;
        // Initialized once, on the first call, which the language makes thread-safe. A vector's
        // count is checked against the bytes left before memory is sized. With four bytes as the
        // smallest Device, DeviceVectorSmallest has eight bytes for its two elements and reads.
        // DeviceVectorCountBeyondItsSmallestElements asks for three, which need twelve, but has
        // nine. A limit of one byte for each element would have let that count through, so the two
        // rows belong together.
        static const std::vector<MsgpackCase> c_cases = {
            // Canonical payloads: read and written back unchanged.
            {"BoolTrue", K::Bool, {0x00, 0x01}, O::Reads, {}, ""},
            {"BoolFalse", K::Bool, {0x00, 0x00}, O::Reads, {}, ""},
            {"UChar200", K::UChar, {0x01, 0xcc, 0xc8}, O::Reads, {}, ""},
            {"ShortMinusOne", K::Short, {0x02, 0xff}, O::Reads, {}, ""},
            {"ShortMin", K::Short, {0x02, 0xd1, 0x80, 0x00}, O::Reads, {}, ""},
            {"UShort300", K::UShort, {0x05, 0xcd, 0x01, 0x2c}, O::Reads, {}, ""},
            {"UIntMax", K::UInt, {0x06, 0xce, 0xff, 0xff, 0xff, 0xff}, O::Reads, {}, ""},
            {"ULongMax", K::ULong, {0x07, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, O::Reads, {}, ""},
            {"Float1_5", K::Float, {0x08, 0xca, 0x3f, 0xc0, 0x00, 0x00}, O::Reads, {}, ""},
            // msgpack-cxx would pack an integral float as an integer; we never do.
            {"FloatOne", K::Float, {0x08, 0xca, 0x3f, 0x80, 0x00, 0x00}, O::Reads, {}, ""},
            {"DoubleOne", K::Double, {0x09, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, O::Reads, {}, ""},
            {"StringAbc", K::String, {0x0a, 0xa3, 0x61, 0x62, 0x63}, O::Reads, {}, ""},
            {"StringEmpty", K::String, {0x0a, 0xa0}, O::Reads, {}, ""},
            {"WStringBmp", K::WString, {0x0b, 0x03, 0x41, 0xcc, 0xe9, 0xcd, 0x20, 0xac}, O::Reads, {}, ""},
            {"WStringPair", K::WString, {0x0b, 0x02, 0xcd, 0xd8, 0x3d, 0xcd, 0xde, 0x00}, O::Reads, {}, ""},
            {"WStringLoneHigh", K::WString, {0x0b, 0x02, 0xcd, 0xd8, 0x3d, 0x41}, O::Reads, {}, ""},
            {"WStringEmpty", K::WString, {0x0b, 0x00}, O::Reads, {}, ""},
            {"BytesThree", K::Bytes, {0x0c, 0x03, 0xa3, 0x01, 0x02, 0x03}, O::Reads, {}, ""},
            {"BytesNull", K::Bytes, {0x0c, 0x00}, O::Reads, {}, ""},
            {"EnumValueMinus5", K::EnumValue, {0x0d, 0xfb}, O::Reads, {}, ""},
            {"SmartEnumBlue", K::SmartEnum, {0x0e, 0x02}, O::Reads, {}, ""},
            {"IntVectorEmpty", K::IntVector, {0x0f, 0x00}, O::Reads, {}, ""},
            {"IntVectorTwo", K::IntVector, {0x0f, 0x02, 0x03, 0x01, 0x03, 0xd0, 0x80}, O::Reads, {}, ""},
            {"StringVector", K::StringVector, {0x0f, 0x02, 0x0a, 0xa1, 0x78, 0x0a, 0xa2, 0x79, 0x7a}, O::Reads, {}, ""},
            {"DeviceVector",
             K::DeviceVector,
             {0x0f, 0x02, 0x0b, 0x01, 0x61, 0x0b, 0x00, 0x0b, 0x00, 0x0b, 0x01, 0x62},
             O::Reads,
             {},
             ""},
            {"WorkedExample",
             K::Example,
             {0x03, 0xfb, 0x00, 0x01, 0x0a, 0xa3, 0x61, 0x62, 0x63, 0x05, 0xcd, 0x01, 0x2c, 0x0f, 0x02, 0x0a,
              0xa1, 0x78, 0x0a, 0xa2, 0x79, 0x7a, 0x0c, 0x03, 0xa3, 0x01, 0x02, 0x03, 0x03, 0xcc, 0xc8},
             O::Reads,
             {},
             ""},
            {"EmptyRecord", K::Empty, {}, O::Reads, {}, ""},

            // Other encodings the reader accepts; written back in canonical form.
            {"BoolFromUint8", K::Bool, {0x00, 0xcc, 0x05}, O::Reads, {0x00, 0x01}, ""},
            {"UIntFromSignedCode", K::UInt, {0x06, 0xd0, 0x05}, O::Reads, {0x06, 0x05}, ""},
            {"IntFromWideCode", K::Int, {0x03, 0xd3, 0, 0, 0, 0, 0, 0, 0, 0x05}, O::Reads, {0x03, 0x05}, ""},
            {"IntTagAsUint16", K::Int, {0xcd, 0x00, 0x03, 0x07}, O::Reads, {0x03, 0x07}, ""},
            {"FloatFromFloat64",
             K::Float,
             {0x08, 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0},
             O::Reads,
             {0x08, 0xca, 0x3f, 0xc0, 0x00, 0x00},
             ""},
            {"DoubleFromFloat32",
             K::Double,
             {0x09, 0xca, 0x3f, 0xc0, 0x00, 0x00},
             O::Reads,
             {0x09, 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0},
             ""},
            {"StringRaw16", K::String, {0x0a, 0xda, 0x00, 0x01, 0x61}, O::Reads, {0x0a, 0xa1, 0x61}, ""},
            {"StringRaw32", K::String, {0x0a, 0xdb, 0, 0, 0, 0x01, 0x61}, O::Reads, {0x0a, 0xa1, 0x61}, ""},

            // Payloads that run out.
            {"EmptyForInt", K::Int, {}, O::EssError, {}, NotEnough("i")},
            {"EmptyForBool", K::Bool, {}, O::EssError, {}, NotEnough("h")},
            {"IntCut", K::Int, {0x03, 0xcd, 0x01}, O::EssError, {}, NotEnough("i")},
            {"StringCut", K::String, {0x0a, 0xa3, 0x61}, O::EssError, {}, NotEnough(typeid(std::string).name())},
            {"WStringCut", K::WString, {0x0b, 0x02, 0x41}, O::EssError, {}, NotEnough("t")},
            {"BytesNoRaw", K::Bytes, {0x0c, 0x03}, O::EssError, {}, NotEnough("raw bytes array")},
            {"BytesRawCut", K::Bytes, {0x0c, 0x03, 0xa3, 0x01, 0x02}, O::EssError, {}, NotEnough("raw bytes array")},
            // Counts larger than the rest of the payload fail before anything is sized.
            {"VectorHugeCount", K::IntVector, {0x0f, 0xce, 0xff, 0xff, 0xff, 0xff}, O::EssError, {}, NotEnough("i")},
            {"DeviceVectorHugeCount",
             K::DeviceVector,
             {0x0f, 0xce, 0xff, 0xff, 0xff, 0xff, 0x0b, 0x00},
             O::EssError,
             {},
             NotEnough(typeid(Device).name())},
            // A vector's count is bounded by its element's smallest encoding
            // (a Device: two empty wide strings, four bytes), not one byte each.
            {"DeviceVectorSmallest", K::DeviceVector, {0x0f, 0x02, 0x0b, 0x00, 0x0b, 0x00, 0x0b, 0x00, 0x0b, 0x00}, O::Reads, {}, ""},
            {"DeviceVectorCountBeyondItsSmallestElements",
             K::DeviceVector,
             {0x0f, 0x03, 0x0b, 0x00, 0x0b, 0x00, 0x0b, 0x00, 0x0b, 0x00, 0x0b},
             O::EssError,
             {},
             NotEnough(typeid(Device).name())},
            {"BytesHugeCount", K::Bytes, {0x0c, 0xce, 0xff, 0xff, 0xff, 0xff}, O::EssError, {}, NotEnough("raw bytes array")},
            {"WStringHugeCount", K::WString, {0x0b, 0xce, 0xff, 0xff, 0xff, 0xff, 0x41}, O::EssError, {}, NotEnough("t")},

            // Misfits.
            {"BytesRawShort", K::Bytes, {0x0c, 0x03, 0xa2, 0x01, 0x02, 0x00}, O::EssError, {}, "Wrong size"},
            {"BytesRawLong", K::Bytes, {0x0c, 0x03, 0xa4, 0x01, 0x02, 0x03, 0x04}, O::EssError, {}, "Wrong size"},
            {"StringMeetsIntTag", K::String, {0x03, 0x05}, O::EssError, {}, Mismatch(10, 3)},
            {"IntTagMinusOne", K::Int, {0xff, 0x05}, O::EssError, {}, Mismatch(3, -1)},
            {"VectorMeetsBytesTag", K::IntVector, {0x0c, 0x00}, O::EssError, {}, Mismatch(15, 12)},
            {"LeftOver", K::Int, {0x03, 0x05, 0x00}, O::EssError, {}, "After deserialization 1 bytes left unused. Possibly wrong input data."},
            {"EmptyRecordLeftOver", K::Empty, {0x00}, O::EssError, {}, "After deserialization 1 bytes left unused. Possibly wrong input data."},

            {"BoolTagMinusOne", K::Bool, {0xff, 0x01}, O::TypeError, {}, ""},
            {"BoolAsMsgpackTrue", K::Bool, {0x00, 0xc3}, O::TypeError, {}, ""},
            {"UIntNegative", K::UInt, {0x06, 0xff}, O::TypeError, {}, ""},
            {"UCharTooBig", K::UChar, {0x01, 0xcd, 0x01, 0x00}, O::TypeError, {}, ""},
            {"ShortTooBig", K::Short, {0x02, 0xcd, 0x80, 0x00}, O::TypeError, {}, ""},
            {"IntTooBig", K::Int, {0x03, 0xce, 0x80, 0x00, 0x00, 0x00}, O::TypeError, {}, ""},
            {"IntTooSmall", K::Int, {0x03, 0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}, O::TypeError, {}, ""},
            {"IntNil", K::Int, {0x03, 0xc0}, O::TypeError, {}, ""},
            {"IntFromFloat", K::Int, {0x03, 0xca, 0x3f, 0xc0, 0x00, 0x00}, O::TypeError, {}, ""},
            {"IntFromRaw", K::Int, {0x03, 0xa1, 0x61}, O::TypeError, {}, ""},
            {"FloatFromInt", K::Float, {0x08, 0x01}, O::TypeError, {}, ""},
            {"StringFromInt", K::String, {0x0a, 0x01}, O::TypeError, {}, ""},
            {"IntTagAsRaw", K::Int, {0xa1, 0x03, 0x05}, O::TypeError, {}, ""},
            {"IntFixArray", K::Int, {0x03, 0x93, 0x01, 0x02, 0x03}, O::TypeError, {}, ""},
            {"IntHugeArray", K::Int, {0x03, 0xdd, 0xff, 0xff, 0xff, 0xff}, O::TypeError, {}, ""},
            {"IntFixMap", K::Int, {0x03, 0x81, 0x01, 0x02}, O::TypeError, {}, ""},
            {"IntHugeMap", K::Int, {0x03, 0xdf, 0xff, 0xff, 0xff, 0xff}, O::TypeError, {}, ""},
            {"BytesNotRaw", K::Bytes, {0x0c, 0x02, 0x03, 0x04}, O::TypeError, {}, ""},
            {"WStringUnitTooBig", K::WString, {0x0b, 0x01, 0xce, 0x00, 0x01, 0x00, 0x00}, O::TypeError, {}, ""},

            {"Str8", K::String, {0x0a, 0xd9, 0x01, 0x61}, O::ParseError, {}, ""},
            {"NeverUsed", K::Int, {0x03, 0xc1}, O::ParseError, {}, ""},
            {"Bin8", K::Bytes, {0x0c, 0x01, 0xc4, 0x01, 0x61}, O::ParseError, {}, ""},
            {"Ext8", K::Int, {0x03, 0xc7, 0x01, 0x01, 0x61}, O::ParseError, {}, ""},
            {"FixExt1", K::Int, {0xd4, 0x01, 0x61}, O::ParseError, {}, ""},
            {"BinHugeLength", K::Bytes, {0x0c, 0x01, 0xc6, 0xff, 0xff, 0xff, 0xff}, O::ParseError, {}, ""},

            {"SmartEnumOutOfTable", K::SmartEnum, {0x0e, 0x07}, O::EnumError, {}, ""},
        };
        return c_cases;
    }
}
