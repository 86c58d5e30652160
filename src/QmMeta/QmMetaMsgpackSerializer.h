#pragma once

// The msgpack payload of a described record: the body of every media bridge
// control packet. A payload is a plain run of msgpack values in walk order
// (base fields first, nested records in place), each simple value behind a
// one-byte tag that is its field type code; a vector is the tag 0x0f, its
// element count, then its elements (record elements untagged). No names, no
// outer container, no length and no end marker: the reader is told the record
// type and walks the same field list.
//
// The format is msgpack's old generation: text and bytes travel as raw (0xa0
// to 0xbf, 0xda, 0xdb); str 8, bin and ext are never written and are parse
// errors when read. Wide text travels as UTF-16 code units (pairs above
// U+FFFF, the count in units).
//
//     Utils::ByteArray out;
//     QmMeta::QmMetaMsgpackSerializer::Serialize(record, out);   // appends
//     QmMeta::QmMetaMsgpackSerializer::Deserialize(copy, out);   // throws on misfit
//
// Reading never trusts a count: every count is bounded by the bytes that
// remain before anything is sized from it (a vector's by its element's
// smallest encoding), a vector's elements are made only as they are read,
// and a byte array's block is made only once its raw has shown the same
// length. Failures are exceptions:
// ESS::Exception ("Not enough byte to deserialize <type>", "Wrong size",
// "Another type expected: ...", "After deserialization <n> bytes left unused.
// Possibly wrong input data."), msgpack::type_error (a value of the wrong kind
// or range, an array or map), msgpack::unpack_error "parse error" (bytes this
// generation does not know), and a smart enum's ConvertionException. The
// fields read before a failure keep their new values.
//
// Writer and reader live on the caller's stack for one record; the record must
// not change on another thread meanwhile.

#include <cstddef>
#include <cstdint>
#include <string>

#include <msgpack/pack.hpp>

#include "QmMeta/QmMetaDispatcher.h"
#include "QmMeta/QmMetaSerializationProcessor.h"
#include "Utils/Memory/ByteArray.h"

namespace QmMeta
{
    // The encoder over one target buffer.
    class MsgPackSerializer
    {
    public:
        // msgpack's output stream over a ByteArray. Appends with room to
        // spare, doubling the block when it is full, so that a payload of
        // many small values costs few copies.
        class ByteArrayWrapper
        {
        public:
            explicit ByteArrayWrapper(Utils::ByteArray& out) : m_out(&out) {}

            void write(const char* data, std::size_t size)
            {
                if (m_out->Capacity() - m_out->Size() < size)
                    Grow(size);
                m_out->Append(data, size, false);
            }

        private:
            void Grow(std::size_t more);

            Utils::ByteArray* m_out;
        };

        explicit MsgPackSerializer(Utils::ByteArray& out) : m_wrapper(out), m_packer(m_wrapper) {}

        MsgPackSerializer(const MsgPackSerializer&) = delete;
        MsgPackSerializer& operator=(const MsgPackSerializer&) = delete;

        msgpack::packer<ByteArrayWrapper>& Packer() { return m_packer; }

        // The raw header for size, then the bytes.
        MsgPackSerializer& Put(const std::uint8_t* data, std::size_t size);

        // Always float 32 / float 64: msgpack-cxx's own packing turns integral
        // values into integers.
        void PutFloat(float value);
        void PutDouble(double value);

    private:
        ByteArrayWrapper m_wrapper;
        msgpack::packer<ByteArrayWrapper> m_packer;
    };

    // The decoder over one source buffer (a null array counts as empty). It
    // reads straight from the payload and checks each object's first byte
    // itself before anything is sized.
    class MsgPackDeserializer
    {
    public:
        explicit MsgPackDeserializer(const Utils::ByteArray& source);

        MsgPackDeserializer(const MsgPackDeserializer&) = delete;
        MsgPackDeserializer& operator=(const MsgPackDeserializer&) = delete;

        // The next object converted to the value's type.
        MsgPackDeserializer& operator>>(std::uint8_t& value);
        MsgPackDeserializer& operator>>(std::int16_t& value);
        MsgPackDeserializer& operator>>(std::int32_t& value);
        MsgPackDeserializer& operator>>(std::int64_t& value);
        MsgPackDeserializer& operator>>(std::uint16_t& value);
        MsgPackDeserializer& operator>>(std::uint32_t& value);
        MsgPackDeserializer& operator>>(std::uint64_t& value);
        MsgPackDeserializer& operator>>(float& value);
        MsgPackDeserializer& operator>>(double& value);
        MsgPackDeserializer& operator>>(std::string& value);

        // The next object as a raw of exactly count bytes; the bytes stay in
        // the source and live as long as it does.
        const std::uint8_t* Get(std::size_t count);

        // Fails with "Not enough byte to deserialize <what>" when count items
        // of at least itemSize bytes each (one for 0) cannot fit in the bytes
        // that remain.
        void CheckCount(std::uint64_t count, std::uint64_t itemSize, const std::string& what) const;

        std::size_t Remaining() const { return m_size - m_offset; }

    private:
        struct Item;
        bool Next(Item& item);

        template <class T>
        MsgPackDeserializer& ReadInteger(T& value);

        const std::uint8_t* m_data; // the source's bytes; the source outlives the decoder

        std::size_t m_size;
        std::size_t m_offset; // bytes consumed
    };

    template <class Codec>
    class SerializationProtocol;

    template <>
    class SerializationProtocol<MsgPackSerializer>
    {
    public:
        static void Serialize(MsgPackSerializer& s, bool* value);
        static void Serialize(MsgPackSerializer& s, unsigned char* value);
        static void Serialize(MsgPackSerializer& s, short* value);
        static void Serialize(MsgPackSerializer& s, int* value);
        static void Serialize(MsgPackSerializer& s, long* value);
        static void Serialize(MsgPackSerializer& s, unsigned short* value);
        static void Serialize(MsgPackSerializer& s, unsigned int* value);
        static void Serialize(MsgPackSerializer& s, unsigned long* value);
        static void Serialize(MsgPackSerializer& s, float* value);
        static void Serialize(MsgPackSerializer& s, double* value);
        static void Serialize(MsgPackSerializer& s, std::string* value);
        static void Serialize(MsgPackSerializer& s, std::wstring* value);
        static void Serialize(MsgPackSerializer& s, Utils::ByteArray* value);
        static void Serialize(MsgPackSerializer& s, EnumValue* value);
        static void Serialize(MsgPackSerializer& s, SmartEnum* value);
        static void SerializeVectorHeader(MsgPackSerializer& s, const DispatchedVector& v);
    };

    template <>
    class SerializationProtocol<MsgPackDeserializer>
    {
    public:
        static void Deserialize(MsgPackDeserializer& d, bool* value);
        static void Deserialize(MsgPackDeserializer& d, unsigned char* value);
        static void Deserialize(MsgPackDeserializer& d, short* value);
        static void Deserialize(MsgPackDeserializer& d, int* value);
        static void Deserialize(MsgPackDeserializer& d, long* value);
        static void Deserialize(MsgPackDeserializer& d, unsigned short* value);
        static void Deserialize(MsgPackDeserializer& d, unsigned int* value);
        static void Deserialize(MsgPackDeserializer& d, unsigned long* value);
        static void Deserialize(MsgPackDeserializer& d, float* value);
        static void Deserialize(MsgPackDeserializer& d, double* value);
        static void Deserialize(MsgPackDeserializer& d, std::string* value);
        static void Deserialize(MsgPackDeserializer& d, std::wstring* value);
        static void Deserialize(MsgPackDeserializer& d, Utils::ByteArray* value);
        static void Deserialize(MsgPackDeserializer& d, EnumValue* value);
        static void Deserialize(MsgPackDeserializer& d, SmartEnum* value);
        // Reads the tag and the count, bounds the count by the element's
        // smallest encoding and sizes the vector lazily (IArray::ResizeLazily).
        static void DeserializeVectorHeader(MsgPackDeserializer& d, const DispatchedVector& v);
    };

    // The typed writing adapter.
    template <class Encoder>
    class QmSerializer
    {
    public:
        explicit QmSerializer(Encoder& encoder) : m_encoder(&encoder) {}

        template <class T>
        QmSerializer& operator&(T* value)
        {
            SerializationProtocol<Encoder>::Serialize(*m_encoder, value);
            return *this;
        }

        void VectorHeader(const DispatchedVector& v) { SerializationProtocol<Encoder>::SerializeVectorHeader(*m_encoder, v); }

    private:
        Encoder* m_encoder;
    };

    // The typed reading adapter.
    template <class Decoder>
    class QmDeserializer
    {
    public:
        explicit QmDeserializer(Decoder& decoder) : m_decoder(&decoder) {}

        template <class T>
        QmDeserializer& operator&(T* value)
        {
            SerializationProtocol<Decoder>::Deserialize(*m_decoder, value);
            return *this;
        }

        void VectorHeader(const DispatchedVector& v)
        {
            SerializationProtocol<Decoder>::DeserializeVectorHeader(*m_decoder, v);
        }

    private:
        Decoder* m_decoder;
    };

    class QmMetaMsgpackSerializer
    {
    public:
        // Appends record's payload behind out's current content.
        template <class T>
        static void Serialize(T& record, Utils::ByteArray& out)
        {
            MsgPackSerializer encoder(out);
            QmSerializer<MsgPackSerializer> adapter(encoder);
            QmMetaSerializationProcessor<QmSerializer<MsgPackSerializer>> processor(adapter);
            DispatchMeta(&record, processor, true);
        }

        // Fills every registered field of record from one complete payload.
        template <class T>
        static void Deserialize(T& record, const Utils::ByteArray& payload)
        {
            MsgPackDeserializer decoder(payload);
            QmDeserializer<MsgPackDeserializer> adapter(decoder);
            QmMetaSerializationProcessor<QmDeserializer<MsgPackDeserializer>> processor(adapter);
            DispatchMeta(&record, processor, true);
            CheckAllUsed(decoder);
        }

    private:
        static void CheckAllUsed(const MsgPackDeserializer& decoder);
    };
}
