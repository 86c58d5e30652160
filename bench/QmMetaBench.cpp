// Reflection-driven msgpack writing and reading against msgpack-cxx packing
// the same bytes by hand and unpacking them into the same structs, in one
// program so that only the ratios of one run count. Each pair first checks
// that both sides produce identical bytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include "QmMeta/QmMetaInfo.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"
#include "QmMeta/QmMetaTestRecords.h"

namespace
{
    using QmMeta::QmMetaMsgpackSerializer;

    // (a) Three narrow strings of about 1 KB.
    class ThreeStrings : public QmMeta::Object
    {
    public:
        ThreeStrings() { Clear(); }

        // The order of the Add calls is part of the byte format: Pack and Unpack for ThreeStrings
        // take the same three fields in the same order, and SameBytes compares the results. The
        // Info receives the addresses of this object's own members, so it describes this instance
        // and not the class.
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_name", &m_name);
            info->Add("m_localSdp", &m_localSdp);
            info->Add("m_remoteSdp", &m_remoteSdp);
            return info;
        }

        std::string m_name;
        std::string m_localSdp;
        std::string m_remoteSdp;
    };

    // (b) Ten nested records of two wide strings, a bool and an int.
    using DeviceList = QmMetaTest::AudioDeviceList;
    using QmMetaTest::Device;

    ThreeStrings MakeThreeStrings()
    {
        ThreeStrings r;
        // All three lengths lie between 256 and 65535, so each string carries a 16-bit length
        // header and the record holds 3150 characters in total.
        r.m_name = std::string(1000, 'n');
        r.m_localSdp = std::string(1100, 'l');
        r.m_remoteSdp = std::string(1050, 'r');
        return r;
    }

    DeviceList MakeDeviceList()
    {
        DeviceList r;
        r.m_devices.resize(10);
        for (std::size_t i = 0; i < r.m_devices.size(); ++i)
        {
            // The suffix runs from 0 to 9, one digit each, so the ten records have names of equal
            // length.
            r.m_devices[i].m_pjName = L"alsa_output.pci-0000_00_1f.3.analog-stereo-" + std::to_wstring(i);
            r.m_devices[i].m_uiName = L"Lautsprecher (Gerät \u00e9\u20ac) " + std::to_wstring(i);
        }
        r.m_input = true;
        r.m_default = 3;
        return r;
    }

    // ---- msgpack-cxx by hand

    using Packer = msgpack::packer<msgpack::sbuffer>;

    // The v4 raw header has no 8-bit length form: from 32 up to 65535 bytes it is 0xda and a
    // 16-bit length, so 1000 characters start with da 03 e8. pack_str would choose a shorter
    // header for 32 to 255 bytes and the output would differ.
    void PackString(Packer& p, const std::string& s)
    {
        p.pack_int32(QmMeta::FieldType::tString);
        p.pack_v4raw(static_cast<std::uint32_t>(s.size()));
        p.pack_v4raw_body(s.data(), static_cast<std::uint32_t>(s.size()));
    }

    // A wide string is a tag, a character count and one integer per character, not a raw. The
    // packer picks the shortest integer form, so 'a' takes one byte, U+00E9 two (cc e9) and U+20AC
    // three (cd 20 ac). The characters used here all fit in 16 bits.
    void PackWString(Packer& p, const std::wstring& s)
    {
        p.pack_uint8(QmMeta::FieldType::tWString);
        p.pack_uint32(static_cast<std::uint32_t>(s.size()));
        for (const wchar_t c : s)
            p.pack_uint16(static_cast<std::uint16_t>(c));
    }

    void Pack(msgpack::sbuffer& out, const ThreeStrings& r)
    {
        Packer p(out);
        PackString(p, r.m_name);
        PackString(p, r.m_localSdp);
        PackString(p, r.m_remoteSdp);
    }

    void Pack(msgpack::sbuffer& out, const DeviceList& r)
    {
        Packer p(out);
        p.pack_uint8(QmMeta::FieldType::tVector);
        p.pack_uint32(static_cast<std::uint32_t>(r.m_devices.size()));
        // The nested records follow the count directly, with no tag or header of their own.
        for (const Device& d : r.m_devices)
        {
            PackWString(p, d.m_pjName);
            PackWString(p, d.m_uiName);
        }
        p.pack_uint8(QmMeta::FieldType::tBool);
        // The flag travels as the integer 0 or 1, not as a msgpack boolean, and Unpack reads it
        // back as an integer.
        p.pack_uint8(r.m_input ? 1 : 0);
        p.pack_int32(QmMeta::FieldType::tInt);
        p.pack_int32(r.m_default);
    }

    // Returning true makes the unpacker point raws into the input buffer instead of copying them
    // into the zone, so that buffer has to outlive the objects read from it.
    bool ReferenceAll(msgpack::type::object_type, std::size_t, void*) { return true; }

    // Reads one object after another from a buffer; raws are referenced, not copied.
    class PeerReader
    {
    public:
        PeerReader(msgpack::zone& zone, const char* data, std::size_t size) : m_zone(zone), m_data(data), m_size(size) {}

        // Unpacking advances m_offset past the object just read, which is how successive calls
        // walk the buffer. It throws when the buffer ends inside an object.
        msgpack::object Next() { return msgpack::unpack(m_zone, m_data, m_size, m_offset, &ReferenceAll); }

        template <class T>
        T Next()
        {
            return Next().as<T>();
        }

        // Stops at the first unexpected tag, before the value behind it is read as the wrong type.
        void Tag(int expected)
        {
            if (Next<int>() != expected)
                throw msgpack::type_error();
        }

        std::string String()
        {
            Tag(QmMeta::FieldType::tString);
            const msgpack::object o = Next();
            // The copy is needed because the object only refers to bytes in the input buffer.
            return std::string(o.via.str.ptr, o.via.str.size);
        }

        std::wstring WString()
        {
            Tag(QmMeta::FieldType::tWString);
            const std::uint32_t count = Next<std::uint32_t>();
            std::wstring s;
            s.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i)
                s.push_back(static_cast<wchar_t>(Next<std::uint16_t>()));
            return s;
        }

        bool Done() const { return m_offset == m_size; }

    private:
        msgpack::zone& m_zone;
        const char* m_data;
        std::size_t m_size;
        std::size_t m_offset = 0;
    };

    void Unpack(msgpack::zone& zone, const msgpack::sbuffer& in, ThreeStrings& r)
    {
        PeerReader reader(zone, in.data(), in.size());
        r.m_name = reader.String();
        r.m_localSdp = reader.String();
        r.m_remoteSdp = reader.String();
    }

    // Reads in exactly the order in which Pack wrote; the format has no field names to
    // resynchronise on.
    void Unpack(msgpack::zone& zone, const msgpack::sbuffer& in, DeviceList& r)
    {
        PeerReader reader(zone, in.data(), in.size());
        reader.Tag(QmMeta::FieldType::tVector);
        r.m_devices.resize(reader.Next<std::uint32_t>());
        for (Device& d : r.m_devices)
        {
            d.m_pjName = reader.WString();
            d.m_uiName = reader.WString();
        }
        reader.Tag(QmMeta::FieldType::tBool);
        r.m_input = reader.Next<std::uint8_t>() != 0;
        reader.Tag(QmMeta::FieldType::tInt);
        r.m_default = reader.Next<int>();
    }

    template <class Record>
    bool SameBytes(Record& record)
    {
        Utils::ByteArray ours;
        QmMetaMsgpackSerializer::Serialize(record, ours);
        msgpack::sbuffer peer;
        Pack(peer, record);
        // Sizes are compared first, so memcmp never runs past the shorter buffer.
        return ours.Size() == peer.size() && std::memcmp(ours.Data(), peer.data(), peer.size()) == 0;
    }

    template <class Record>
    void Reflection(benchmark::State& state, Record record)
    {
        // The check runs before the timed loop and costs the measurement nothing; on a mismatch
        // the benchmark reports an error and has no timing.
        if (!SameBytes(record))
        {
            state.SkipWithError("the two sides write different bytes");
            return;
        }
        for (auto _ : state)
        {
            // The buffer and the result are new in each iteration, so their construction and
            // allocations are timed, as they are in MsgpackCxx.
            Utils::ByteArray out;
            QmMetaMsgpackSerializer::Serialize(record, out);
            Record back;
            QmMetaMsgpackSerializer::Deserialize(back, out);
            benchmark::DoNotOptimize(back);
        }
    }

    template <class Record>
    void MsgpackCxx(benchmark::State& state, Record record)
    {
        if (!SameBytes(record))
        {
            state.SkipWithError("the two sides write different bytes");
            return;
        }
        // One zone serves all iterations. Clearing it after each Unpack keeps it from growing with
        // the iteration count, and is possible because back holds copies and no msgpack object is
        // still in use.
        msgpack::zone zone;
        for (auto _ : state)
        {
            msgpack::sbuffer out;
            Pack(out, record);
            Record back;
            Unpack(zone, out, back);
            zone.clear();
            benchmark::DoNotOptimize(back);
        }
    }

    void BM_Reflection_ThreeStrings(benchmark::State& state) { Reflection(state, MakeThreeStrings()); }
    void BM_MsgpackCxx_ThreeStrings(benchmark::State& state) { MsgpackCxx(state, MakeThreeStrings()); }
    void BM_Reflection_DeviceList(benchmark::State& state) { Reflection(state, MakeDeviceList()); }
    void BM_MsgpackCxx_DeviceList(benchmark::State& state) { MsgpackCxx(state, MakeDeviceList()); }

    // The part before the slash names the record, so a filter on it runs both sides of a pair
    // together.
    BENCHMARK(BM_Reflection_ThreeStrings)->Name("MsgpackThreeStrings/ours");
    BENCHMARK(BM_MsgpackCxx_ThreeStrings)->Name("MsgpackThreeStrings/peer");
    BENCHMARK(BM_Reflection_DeviceList)->Name("MsgpackDeviceList/ours");
    BENCHMARK(BM_MsgpackCxx_DeviceList)->Name("MsgpackDeviceList/peer");
}
