// Fuzz target: QmMetaMsgpackSerializer::Deserialize over test records that
// cover every field type. The first input byte picks the record type, the
// rest is the payload.
//
// Findings: an exception other than ESS::Exception (a smart enum's
// conversion error included), msgpack::type_error and msgpack::unpack_error;
// any fatal assertion; an allocation above -malloc_limit_mb; a payload that
// reads but whose record, written, read back and written again, fails or
// gives other bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <msgpack/object_fwd.hpp>
#include <msgpack/unpack_decl.hpp>
#include <msgpack/unpack_exception.hpp>

#include "ESS/Exception.h"
#include "FatalAsFinding.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"
#include "QmMeta/QmMetaTestRecords.h"

namespace
{
    using QmMeta::QmMetaMsgpackSerializer;
    using QmMetaTest::RecordKind;

    bool SameBytes(const Utils::ByteArray& a, const Utils::ByteArray& b)
    {
        return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();

    if (size == 0)
        return 0;
    const RecordKind kind = static_cast<RecordKind>(data[0] % static_cast<std::uint8_t>(RecordKind::Count));
    const Utils::ByteArray payload = (size > 1) ? Utils::ByteArray(data + 1, size - 1) : Utils::ByteArray();

    QmMetaTest::WithRecord(kind, [&](QmMeta::Object& record) {
        try
        {
            QmMetaMsgpackSerializer::Deserialize(record, payload);
        }
        catch (const ESS::Exception&)
        {
            return;
        }
        catch (const msgpack::type_error&)
        {
            return;
        }
        catch (const msgpack::unpack_error&)
        {
            return;
        }

        Utils::ByteArray first;
        QmMetaMsgpackSerializer::Serialize(record, first);
        QmMetaTest::WithRecord(kind, [&](QmMeta::Object& again) {
            // Any exception here leaves the target: a finding.
            QmMetaMsgpackSerializer::Deserialize(again, first);
            Utils::ByteArray second;
            QmMetaMsgpackSerializer::Serialize(again, second);
            if (!SameBytes(first, second))
                std::abort();
        });
    });
    return 0;
}
