/*
 * Defines small record types whose MakeMetaInfo() names each field and gives its address, so that
 * the serializer and receiver can handle them without knowing their layout. Requests and Responses
 * register these types, and the place in that registration is the command number carried in a
 * header. The encoding helpers build on each other: PutBe32 feeds EncodeHeader, PayloadOf supplies
 * the payload, and EncodePacket and EncodeRecord join the two into a packet that Concat can line
 * up with others in one stream. The header bytes are written by hand here, while the payload bytes
 * come from the program's own msgpack serializer.
 */
#pragma once

// Record types and command lists of the control protocol tests, shared with
// the receiver fuzz target and its seed writer; and an encoder of the 25-byte
// header written from the wire table alone (zlib's crc32, explicit
// big-endian), so that the expected bytes do not come from the code under test.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <zlib.h>

#include "MbProtocol/CommandList.h"
#include "QmMeta/QmMetaInfo.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"
#include "QmMeta/QmMetaObject.h"
#include "Utils/Memory/ByteArray.h"

namespace MbProtoTest
{
    class Ping : public QmMeta::Object
    {
    public:
        // m_seq has no initializer of its own, so its starting value is left to Clear().
        Ping() { Clear(); }
        explicit Ping(int seq) : m_seq(seq) {}

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_seq", &m_seq);
            return info;
        }

        // The tests show small numbers taking two payload bytes, Ping(1) being {03 01}, so such a
        // Ping makes a packet of 25 + 2 = 27 bytes.
        bool operator==(const Ping& other) const { return m_seq == other.m_seq; }

        int m_seq;
    };

    class Volume : public QmMeta::Object
    {
    public:
        Volume() { Clear(); }
        Volume(int level, bool mute) : m_level(level), m_mute(mute) {}

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_level", &m_level);
            info->Add("m_mute", &m_mute);
            return info;
        }

        bool operator==(const Volume& other) const { return m_level == other.m_level && m_mute == other.m_mute; }

        int m_level;
        bool m_mute;
    };

    class Tone : public QmMeta::Object
    {
    public:
        Tone() { Clear(); }
        Tone(const std::string& digits, const std::vector<std::string>& devices) : m_digits(digits), m_devices(devices)
        {
        }

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_digits", &m_digits);
            info->Add("m_devices", &m_devices);
            return info;
        }

        bool operator==(const Tone& other) const { return m_digits == other.m_digits && m_devices == other.m_devices; }

        std::string m_digits;
        std::vector<std::string> m_devices;
    };

    // With a 10-character text its payload is 12 bytes: the worked example's.
    class Note : public QmMeta::Object
    {
    public:
        Note() { Clear(); }
        explicit Note(const std::string& text) : m_text(text) {}

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_text", &m_text);
            return info;
        }

        bool operator==(const Note& other) const { return m_text == other.m_text; }

        std::string m_text;
    };

    // No fields: an empty payload.
    class Bye : public QmMeta::Object
    {
    public:
        // An Info without fields serializes to nothing, so a Bye packet is just its 25-byte
        // header.
        QmMeta::InfoPtr MakeMetaInfo() override { return QmMeta::InfoPtr(new QmMeta::Info(this)); }

        // There is no state to compare, so two Bye records are equal by definition.
        bool operator==(const Bye&) const { return true; }
    };

    class Failure : public QmMeta::Object
    {
    public:
        Failure() { Clear(); }
        Failure(int code, const std::wstring& text) : m_code(code), m_text(text) {}

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_code", &m_code);
            info->Add("m_text", &m_text);
            return info;
        }

        bool operator==(const Failure& other) const { return m_code == other.m_code && m_text == other.m_text; }

        int m_code;
        std::wstring m_text;
    };

    // Sent often: not logged packet by packet.
    class Level : public QmMeta::Object, public MbProtocol::TraitNonTraceable
    {
    public:
        Level() { Clear(); }
        explicit Level(int value) : m_value(value) {}

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_value", &m_value);
            return info;
        }

        bool operator==(const Level& other) const { return m_value == other.m_value; }

        int m_value;
    };

    // Requests 0 to 4.
    class Requests : public MbProtocol::CommandList
    {
    public:
        // The order of the Add calls assigns the numbers: Note is added fourth and is therefore
        // command 3. The tests write these numbers out in their headers, so inserting or
        // reordering a record breaks them. They also use 5 as the first unknown command, which a
        // sixth Add would turn into a known one.
        Requests() : CommandList(true)
        {
            Add<Ping>();
            Add<Volume>();
            Add<Tone>();
            Add<Note>();
            Add<Bye>();
        }
    };

    // Responses 0 to 2; Ping travels both ways.
    class Responses : public MbProtocol::CommandList
    {
    public:
        // Ping is command 2 here but 0 in Requests, so a command number has a meaning only
        // together with the direction of the packet.
        Responses() : CommandList(false)
        {
            Add<Failure>();
            Add<Level>();
            Add<Ping>();
        }
    };

    using Bytes = std::vector<std::uint8_t>;

    inline void PutBe32(Bytes& out, std::uint32_t value)
    {
        // Writes the highest byte first: 0x01020304 gives 01 02 03 04, as the cast keeps the low 8
        // bits of each shifted value. The shift is signed because the loop ends when it reaches
        // -8.
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    }

    // The wire fields of a header, as a table row gives them.
    struct WireHeader
    {
        // The members stand in wire order and the tests fill them by position: {1, 3, 0, 0, 1}
        // means isRequest 1, cmd 3, both contexts 0 and ver 1. Reordering them could change those
        // initializers without a compile error.
        std::int8_t isRequest;
        std::int32_t cmd;
        std::int32_t contextToDispatch;
        std::int32_t contextToReply;
        std::int32_t ver;
    };

    // Lays out 1 flag byte and four 32-bit fields (bytes 0 to 16), the payload size (17 to 20) and
    // the CRC (21 to 24).
    inline Bytes EncodeHeader(const WireHeader& h, std::uint32_t payloadSize)
    {
        Bytes out;
        out.push_back(static_cast<std::uint8_t>(h.isRequest));
        PutBe32(out, static_cast<std::uint32_t>(h.cmd));
        PutBe32(out, static_cast<std::uint32_t>(h.contextToDispatch));
        PutBe32(out, static_cast<std::uint32_t>(h.contextToReply));
        PutBe32(out, static_cast<std::uint32_t>(h.ver));
        // The CRC is taken over the 17 bytes written so far, before the payload size is appended.
        // The size is therefore not covered by it, and a header with a changed size still passes
        // the CRC check.
        const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0L, out.data(), 17));
        PutBe32(out, payloadSize);
        PutBe32(out, crc);
        return out;
    }

    template <class T>
    Bytes PayloadOf(const T& record)
    {
        // MakeMetaInfo() is not const, so a const record cannot describe its own fields; a copy
        // can.
        T copy(record);
        Utils::ByteArray out;
        QmMeta::QmMetaMsgpackSerializer::Serialize(copy, out);
        // A null result becomes an empty vector without asking the array for its data.
        return out.IsNull() ? Bytes() : Bytes(out.Data(), out.Data() + out.Size());
    }

    // A whole packet: header for payload, then payload.
    inline Bytes EncodePacket(const WireHeader& h, const Bytes& payload)
    {
        Bytes out = EncodeHeader(h, static_cast<std::uint32_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    template <class T>
    Bytes EncodeRecord(const WireHeader& h, const T& record)
    {
        // Nothing checks that the record suits h.cmd. Tests rely on this to send a Ping under a
        // command number that is unknown or belongs to another type.
        return EncodePacket(h, PayloadOf(record));
    }

    inline Bytes Concat(std::initializer_list<Bytes> parts)
    {
        // Parts are joined in list order with nothing between them, as packets follow each other
        // on the wire.
        Bytes out;
        for (const Bytes& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    }

    // A null array for no bytes (Put ignores both).
    inline Utils::ByteArray ToByteArray(const Bytes& bytes)
    {
        return bytes.empty() ? Utils::ByteArray() : Utils::ByteArray(bytes.data(), bytes.size());
    }
}
