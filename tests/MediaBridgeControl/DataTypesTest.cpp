/*
 * Fixes the wire format and the descriptions of the MediaBridgeControl records. Payload tables
 * give the exact bytes for default and filled records, and each payload is also read into a fresh
 * record and written again. Further tests compare the registered field names and type codes, feed
 * in payloads that do not fit, and check the event type's table. The last group checks that
 * dumping a StreamStartData hides the crypto keys in its SDP texts, while the record and its
 * payload keep them.
 */
#include "MediaBridgeControl/DataTypes.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "QmMeta/QmMetaInfo.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"
#include "Support/FatalText.h"
#include "Utils/Text/StringConv.h"

// Inside the namespace, so the records need no qualification here.
namespace MediaBridgeControl
{
    namespace
    {
        using PayloadBytes = std::vector<std::uint8_t>;
        using testing::HasSubstr;
        using testing::KilledBySignal;
        using testing::Not;
        using testing::StartsWith;

        // Copies the serialized bytes into a vector, which gtest can compare and print. An empty
        // result is returned before any arithmetic on the data pointer.
        template <class T> PayloadBytes PayloadOf(T& record)
        {
            Utils::ByteArray out;
            QmMeta::QmMetaMsgpackSerializer::Serialize(record, out);
            return out.IsEmpty() ? PayloadBytes() : PayloadBytes(out.Data(), out.Data() + out.Size());
        }

        template <class T> void ReadPayload(T& record, const PayloadBytes& bytes)
        {
            // An empty vector may have a null data pointer, so it is turned into a default
            // ByteArray instead of being passed as pointer and length.
            const Utils::ByteArray in =
                bytes.empty() ? Utils::ByteArray() : Utils::ByteArray(bytes.data(), bytes.size());
            QmMeta::QmMetaMsgpackSerializer::Deserialize(record, in);
        }

        // The exception's kind and text as one comparable string.
        template <class F> std::string FailureOf(F&& f)
        {
            // Handlers are tried from top to bottom, so the specific conversion failure gets its
            // own name before the broader types are considered. An exception outside these three
            // types passes through to gtest.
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
                // The prefix keeps an ESS message distinct from the fixed strings, and the tests
                // match on prefix and message together.
                return "ESS: " + Utils::WstringToUtf8(e.Message());
            }
            catch (const std::exception& e)
            {
                return std::string("other: ") + typeid(e).name();
            }
            // A distinct text for success lets a test expect it with the same EXPECT_EQ, and a
            // surprise failure then prints its message.
            return "no failure";
        }

        // One record type's payload for given field values: written by a filled
        // record, and read back by a fresh one that writes the same bytes again.
        struct PayloadCase
        {
            std::string name;
            // The functions hide the record type, so that cases for all the different records fit
            // in one vector.
            std::function<PayloadBytes()> write;
            // Takes a payload, reads it into a new record and returns what that record serializes
            // to.
            std::function<PayloadBytes(const PayloadBytes&)> rewrite;
            PayloadBytes payload;
        };

        // T has to be named by the caller, since a lambda argument does not let the compiler
        // deduce it through std::function. The fill function is captured by value because the case
        // outlives this call.
        template <class T>
        PayloadCase MakeCase(const std::string& name, std::function<void(T&)> fill, PayloadBytes payload)
        {
            return {name,
                    [fill]
                    {
                        T record;
                        fill(record);
                        return PayloadOf(record);
                    },
                    [](const PayloadBytes& bytes)
                    {
                        // Starts from a default record and does not apply fill, so a field that
                        // the reader skips keeps its default and shows up as different bytes in a
                        // filled case.
                        T record;
                        ReadPayload(record, bytes);
                        return PayloadOf(record);
                    },
                    std::move(payload)};
        }

        // Uses an empty fill, so the bytes come from the constructor alone. The name contains
        // typeid's spelling, which depends on the compiler and serves only to label a failure.
        template <class T> PayloadCase DefaultCase(PayloadBytes payload)
        {
            return MakeCase<T>(
                std::string("default ") + typeid(T).name(), [](T&) {}, std::move(payload));
        }

        AudioDevice Device(const std::wstring& pjName, const std::wstring& uiName)
        {
            AudioDevice d;
            d.m_pjName = pjName;
            d.m_uiName = uiName;
            return d;
        }

        // The bytes are written out by hand so that a change on both the writing and the reading
        // side cannot go unnoticed. A tag byte precedes each value, and numbers take the shortest
        // msgpack form: 5 is 0x05, 300 is 0xcd 0x01 0x2c and -200 is 0xd1 0xff 0x38. A narrow
        // string has a raw header, 0xa0 plus its length when short. A wide string has a character
        // count and then one number per character, so U+00E9 becomes 0xcc 0xe9.
        std::vector<PayloadCase> PayloadCases()
        {
            return {
                // Every field of a default record is cleared.
                DefaultCase<AudioDevice>({0x0b, 0x00, 0x0b, 0x00}),
                DefaultCase<AudioDeviceList>({0x0f, 0x00, 0x00, 0x00, 0x03, 0x00}),
                DefaultCase<StreamStartData>({0x0a, 0xa0, 0x0a, 0xa0, 0x0a, 0xa0}),
                DefaultCase<StreamStopData>({0x0a, 0xa0}),
                DefaultCase<GlobalState>({0x00, 0x00, 0x00, 0x00}),
                DefaultCase<DtmfData>({0x0a, 0xa0, 0x0a, 0xa0}),
                DefaultCase<DtmfPlayer>({0x0a, 0xa0, 0x0a, 0xa0, 0x00, 0x00}),
                DefaultCase<DtmfDetector>({0x0a, 0xa0, 0x00, 0x00}),
                DefaultCase<SetAudioDeviceRequest>({0x0b, 0x00, 0x0b, 0x00, 0x0b, 0x00, 0x0b, 0x00}),
                DefaultCase<SetSpkDigitalLevel>({0x03, 0x00}),
                DefaultCase<SetMicDigitalLevel>({0x03, 0x00}),
                DefaultCase<DevVolume>({0x03, 0x00, 0x0b, 0x00, 0x08, 0xca, 0x00, 0x00, 0x00, 0x00}),
                DefaultCase<MicLevelTrackingEnable>({0x00, 0x00}),
                DefaultCase<AgcCtrl>({0x00, 0x00}),
                DefaultCase<TestAudioDev>({0x00, 0x00}),
                DefaultCase<SpkMp3Binary>({0x0c, 0x00}),
                DefaultCase<Error>({0x0b, 0x00}),
                DefaultCase<ClientInfo>({0x0b, 0x00, 0x00, 0x00}),
                DefaultCase<ClientEvent>({0x0a, 0xa0, 0x0e, 0x00, 0x0f, 0x00}),
                DefaultCase<AudioDeviceListUpdate>(
                    {0x0f, 0x00, 0x00, 0x00, 0x03, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x03, 0x00}),
                DefaultCase<MicLevelTracking>({0x03, 0x00}),

                // Filled records: each field in registration order, tag then value.
                MakeCase<StreamStartData>("StreamStartData",
                                          [](StreamStartData& r)
                                          {
                                              // One different letter per field, so two fields
                                              // written in the wrong order would change the bytes.
                                              r.m_name = "s";
                                              r.m_localSdp = "l";
                                              r.m_remoteSdp = "r";
                                          },
                                          {0x0a, 0xa1, 's', 0x0a, 0xa1, 'l', 0x0a, 0xa1, 'r'}),
                MakeCase<StreamStopData>("StreamStopData", [](StreamStopData& r) { r.m_name = "a"; },
                                         {0x0a, 0xa1, 0x61}),
                MakeCase<GlobalState>("GlobalState muted",
                                      [](GlobalState& r)
                                      {
                                          // Only one of the two flags is set here and only the
                                          // other in the next case, which tells the two otherwise
                                          // identical fields apart.
                                          r.m_muted = true;
                                          r.m_micTrackiinkEnabled = false;
                                      },
                                      {0x00, 0x01, 0x00, 0x00}),
                MakeCase<GlobalState>("GlobalState tracking", [](GlobalState& r) { r.m_micTrackiinkEnabled = true; },
                                      {0x00, 0x00, 0x00, 0x01}),
                MakeCase<DtmfData>("DtmfData",
                                   [](DtmfData& r)
                                   {
                                       r.m_streamName = "c";
                                       r.m_digits = "1#";
                                   },
                                   {0x0a, 0xa1, 'c', 0x0a, 0xa2, '1', '#'}),
                MakeCase<DtmfPlayer>("DtmfPlayer",
                                     [](DtmfPlayer& r)
                                     {
                                         r.m_name = "p";
                                         r.m_dtmf = "12";
                                         r.m_withOffset = true;
                                     },
                                     {0x0a, 0xa1, 'p', 0x0a, 0xa2, '1', '2', 0x00, 0x01}),
                MakeCase<DtmfDetector>("DtmfDetector",
                                       [](DtmfDetector& r)
                                       {
                                           r.m_name = "d";
                                           r.m_start = true;
                                       },
                                       {0x0a, 0xa1, 'd', 0x00, 0x01}),
                // Four wide strings, microphone first; a nested record has no tag.
                MakeCase<SetAudioDeviceRequest>("SetAudioDeviceRequest",
                                                [](SetAudioDeviceRequest& r)
                                                {
                                                    // Names differ in all four places, so swapping the
                                                    // devices or the two names within a device would be
                                                    // seen.
                                                    r.m_microphone = Device(L"a", L"b");
                                                    r.m_speaker = Device(L"c", L"d");
                                                },
                                                {0x0b, 0x01, 'a', 0x0b, 0x01, 'b', 0x0b, 0x01, 'c', 0x0b, 0x01, 'd'}),
                MakeCase<SetSpkDigitalLevel>("SetSpkDigitalLevel", [](SetSpkDigitalLevel& r) { r.m_level = 5; },
                                             {0x03, 0x05}),
                MakeCase<SetMicDigitalLevel>("SetMicDigitalLevel negative",
                                             [](SetMicDigitalLevel& r) { r.m_level = -200; }, {0x03, 0xd1, 0xff, 0x38}),
                MakeCase<DevVolume>("DevVolume",
                                    [](DevVolume& r)
                                    {
                                        r.m_deviceType = 2;
                                        r.m_deviceName = L"x";
                                        // 0.5 is exact as a 32-bit float, 0x3f000000. After the
                                        // tag 0x08 it is written as 0xca and these four bytes,
                                        // high byte first.
                                        r.m_deviceVolume = 0.5f;
                                    },
                                    {0x03, 0x02, 0x0b, 0x01, 'x', 0x08, 0xca, 0x3f, 0x00, 0x00, 0x00}),
                MakeCase<MicLevelTrackingEnable>("MicLevelTrackingEnable",
                                                 [](MicLevelTrackingEnable& r) { r.m_enable = true; }, {0x00, 0x01}),
                MakeCase<AgcCtrl>("AgcCtrl", [](AgcCtrl& r) { r.m_enable = true; }, {0x00, 0x01}),
                MakeCase<TestAudioDev>("TestAudioDev set", [](TestAudioDev& r) { r._ = true; }, {0x00, 0x01}),
                MakeCase<SpkMp3Binary>("SpkMp3Binary",
                                       [](SpkMp3Binary& r)
                                       {
                                           const std::uint8_t mp3[] = {0xff, 0xfb, 0x90};
                                           // The length appears twice in the payload: the count
                                           // 0x03 after the tag, then the raw header 0xa3 before
                                           // the three bytes. A null array, as in the default
                                           // case, stops after the count 0x00.
                                           r.m_data = Utils::ByteArray(mp3, sizeof(mp3));
                                       },
                                       {0x0c, 0x03, 0xa3, 0xff, 0xfb, 0x90}),
                MakeCase<Error>("Error", [](Error& r) { r.m_err = L"e\u00e9"; }, {0x0b, 0x02, 'e', 0xcc, 0xe9}),
                MakeCase<ClientInfo>("ClientInfo",
                                     [](ClientInfo& r)
                                     {
                                         r.m_jsonInfo = L"{}";
                                         r.m_ringtonExists = true;
                                     },
                                     {0x0b, 0x02, '{', '}', 0x00, 0x01}),
                MakeCase<ClientEvent>("ClientEvent",
                                      [](ClientEvent& r)
                                      {
                                          r.m_sender = "a";
                                          // The enum travels as its number under the tag 0x0e,
                                          // here 0x02. The vector after it writes its count and
                                          // then each element with a tag of its own.
                                          r.m_type = ClientEventType::DtmfDetected;
                                          r.m_data = {"5"};
                                      },
                                      {0x0a, 0xa1, 0x61, 0x0e, 0x02, 0x0f, 0x01, 0x0a, 0xa1, 0x35}),
                MakeCase<ClientEvent>("ClientEvent offset play",
                                      [](ClientEvent& r)
                                      {
                                          // The sender is left empty and still takes two bytes,
                                          // 0x0a 0xa0. The same holds for the empty first element
                                          // of the vector, so the count 0x02 is followed by 0x0a
                                          // 0xa0 and then 0x0a 0xa2 'a' 'b'.
                                          r.m_type = ClientEventType::DtmfOffsPlayCompleted;
                                          r.m_data = {"", "ab"};
                                      },
                                      {0x0a, 0xa0, 0x0e, 0x01, 0x0f, 0x02, 0x0a, 0xa0, 0x0a, 0xa2, 'a', 'b'}),
                // Speakers then microphones; each list: devices, m_input, m_default.
                MakeCase<AudioDeviceListUpdate>("AudioDeviceListUpdate",
                                                [](AudioDeviceListUpdate& r)
                                                {
                                                    // Devices in the vector are nested records, so after
                                                    // 0x0f 0x02 come four wide strings with nothing
                                                    // between the devices. The empty last name is 0x0b
                                                    // 0x00, and then m_input and m_default follow as
                                                    // 0x00 0x00 and 0x03 0x01.
                                                    r.m_speakers.m_devices = {Device(L"p", L"u"), Device(L"q", L"")};
                                                    r.m_speakers.m_default = 1;
                                                    r.m_microphones.m_input = true;
                                                    // A negative index must survive: -1 fits in the
                                                    // single byte 0xff, after an empty device list 0x0f
                                                    // 0x00 and the set flag 0x00 0x01.
                                                    r.m_microphones.m_default = -1;
                                                },
                                                {0x0f, 0x02, 0x0b, 0x01, 'p',  0x0b, 0x01, 'u',  0x0b, 0x01, 'q', 0x0b,
                                                 0x00, 0x00, 0x00, 0x03, 0x01, 0x0f, 0x00, 0x00, 0x01, 0x03, 0xff}),
                MakeCase<MicLevelTracking>("MicLevelTracking", [](MicLevelTracking& r) { r.m_level = 300; },
                                           {0x03, 0xcd, 0x01, 0x2c}),
            };
        }

        TEST(DataTypesTest, PayloadsAreTheTaggedFieldsInRegistrationOrderAndReadBackWhole)
        {
            for (const PayloadCase& c : PayloadCases())
            {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(c.write(), c.payload);
                // A fresh record takes every byte and restores every field.
                PayloadBytes again;
                // Catching the exception here lets the loop go on to the remaining cases. If the
                // read fails, the result stays empty and the next comparison fails too.
                EXPECT_EQ(FailureOf([&] { again = c.rewrite(c.payload); }), "no failure");
                EXPECT_EQ(again, c.payload);
            }
        }

        TEST(DataTypesTest, DefaultRecordsHoldNullBytesAndTheFirstEventType)
        {
            // Payloads cannot tell null from empty; the records can.
            EXPECT_TRUE(SpkMp3Binary().m_data.IsNull());
            // Zero is the first value of the event table, so a default event already holds a valid
            // type and can be sent as it is.
            EXPECT_EQ(ClientEvent().m_type, ClientEventType(ClientEventType::DtmfPlayCompleted));

            // A count of zero must come back as null, not as an empty array, so that a default
            // record is the same after the round trip.
            SpkMp3Binary read;
            ReadPayload(read, {0x0c, 0x00});
            EXPECT_TRUE(read.m_data.IsNull());
        }

        // Expected name and type code of one registered field. The codes are the tags of the
        // payloads in decimal: 10 is 0x0a, a narrow string, and 15 is 0x0f, a vector. Code 16
        // marks a nested record, which writes no tag.
        struct FieldRow
        {
            std::string name;
            int code;
            int elementCode; // vectors only, else -1
        };

        struct DescriptionCase
        {
            // Without the namespace, which the test puts in front before comparing.
            std::string typeName;
            QmMeta::InfoPtr info;
            std::vector<FieldRow> fields;
        };

        // MetaInfo is called on an object, so a default record is made just for the call. Only the
        // returned pointer is kept.
        template <class T> QmMeta::InfoPtr DescriptionOf()
        {
            T record;
            return record.MetaInfo();
        }

        // The names show in the logs' dumps; the peer's spellings are kept.
        TEST(DataTypesTest, RecordsRegisterTheirFieldsUnderTheirNamesInOrder)
        {
            // The order of the rows within a type matters as much as the names, because fields are
            // serialized in the order they are registered. A renamed field leaves the payload
            // tests passing and fails only here.
            const std::vector<DescriptionCase> cases = {
                {"AudioDevice", DescriptionOf<AudioDevice>(), {{"m_pjName", 11, -1}, {"m_uiName", 11, -1}}},
                {"AudioDeviceList",
                 DescriptionOf<AudioDeviceList>(),
                 {{"m_devices", 15, 16}, {"m_input", 0, -1}, {"m_default", 3, -1}}},
                {"StreamStartData",
                 DescriptionOf<StreamStartData>(),
                 {{"m_name", 10, -1}, {"m_localSdp", 10, -1}, {"m_remoteSdp", 10, -1}}},
                {"StreamStopData", DescriptionOf<StreamStopData>(), {{"m_name", 10, -1}}},
                {"GlobalState", DescriptionOf<GlobalState>(), {{"m_muted", 0, -1}, {"m_micTrackiinkEnabled", 0, -1}}},
                {"DtmfData", DescriptionOf<DtmfData>(), {{"m_streamName", 10, -1}, {"m_digits", 10, -1}}},
                {"DtmfPlayer",
                 DescriptionOf<DtmfPlayer>(),
                 {{"m_name", 10, -1}, {"m_dtmf", 10, -1}, {"m_withOffset", 0, -1}}},
                {"DtmfDetector", DescriptionOf<DtmfDetector>(), {{"m_name", 10, -1}, {"m_start", 0, -1}}},
                {"SetAudioDeviceRequest",
                 DescriptionOf<SetAudioDeviceRequest>(),
                 {{"m_microphone", 16, -1}, {"m_speaker", 16, -1}}},
                {"SetSpkDigitalLevel", DescriptionOf<SetSpkDigitalLevel>(), {{"m_level", 3, -1}}},
                {"SetMicDigitalLevel", DescriptionOf<SetMicDigitalLevel>(), {{"m_level", 3, -1}}},
                {"DevVolume",
                 DescriptionOf<DevVolume>(),
                 {{"m_deviceType", 3, -1}, {"m_deviceName", 11, -1}, {"m_deviceVolume", 8, -1}}},
                {"MicLevelTrackingEnable", DescriptionOf<MicLevelTrackingEnable>(), {{"m_enable", 0, -1}}},
                {"AgcCtrl", DescriptionOf<AgcCtrl>(), {{"m_enable", 0, -1}}},
                {"TestAudioDev", DescriptionOf<TestAudioDev>(), {{"_", 0, -1}}},
                {"SpkMp3Binary", DescriptionOf<SpkMp3Binary>(), {{"m_data", 12, -1}}},
                {"Error", DescriptionOf<Error>(), {{"m_err", 11, -1}}},
                {"ClientInfo", DescriptionOf<ClientInfo>(), {{"m_jsonInfo", 11, -1}, {"m_ringtonExists", 0, -1}}},
                {"ClientEvent",
                 DescriptionOf<ClientEvent>(),
                 {{"m_sender", 10, -1}, {"m_type", 14, -1}, {"m_data", 15, 10}}},
                {"AudioDeviceListUpdate",
                 DescriptionOf<AudioDeviceListUpdate>(),
                 {{"m_speakers", 16, -1}, {"m_microphones", 16, -1}}},
                {"MicLevelTracking", DescriptionOf<MicLevelTracking>(), {{"m_level", 3, -1}}},
            };
            for (const DescriptionCase& c : cases)
            {
                SCOPED_TRACE(c.typeName);
                // Everything below dereferences the description, so a null one ends the test.
                ASSERT_TRUE(c.info);
                EXPECT_EQ(c.info->TypeName(), "MediaBridgeControl::" + c.typeName);
                // None of these records has a base description, so the fields listed here are all
                // that a record contributes to its payload.
                EXPECT_FALSE(c.info->Base());
                const std::vector<QmMeta::Field>& fields = c.info->Fields();
                // The loop indexes both vectors with one counter, so different lengths have to
                // stop the test first.
                ASSERT_EQ(fields.size(), c.fields.size());
                for (std::size_t i = 0; i < fields.size(); ++i)
                {
                    EXPECT_EQ(fields[i].m_name, c.fields[i].name);
                    EXPECT_EQ(static_cast<int>(fields[i].m_type.m_type), c.fields[i].code) << fields[i].m_name;
                    // A field without an element type maps to -1. This catches a vector that lacks
                    // its element type as well as a plain field that has one.
                    const int element = fields[i].m_type.m_elementType ? fields[i].m_type.m_elementType->m_type : -1;
                    EXPECT_EQ(element, c.fields[i].elementCode) << fields[i].m_name;
                }
            }
        }

        TEST(DataTypesTest, PayloadsThatDoNotFitTheRecordAreRefused)
        {
            // GlobalState writes four bytes, 0x00 0x01 0x00 0x00. MicLevelTrackingEnable has a
            // single flag and takes the first two, which leaves the two bytes that the message
            // reports.
            GlobalState state;
            state.m_muted = true;
            MicLevelTrackingEnable enable;
            EXPECT_EQ(FailureOf([&] { ReadPayload(enable, PayloadOf(state)); }),
                      "ESS: After deserialization 2 bytes left unused. Possibly wrong input data.");

            // The opposite mismatch: DtmfData supplies two strings in six bytes, and
            // StreamStartData accepts both and then finds nothing for its third. Only the start of
            // the message is compared, as more text follows it.
            DtmfData dtmf;
            dtmf.m_streamName = "s";
            dtmf.m_digits = "1";
            StreamStartData start;
            EXPECT_THAT(FailureOf([&] { ReadPayload(start, PayloadOf(dtmf)); }),
                        StartsWith("ESS: Not enough byte to deserialize "));

            // Only the three values of the event table are taken.
            for (std::uint8_t value : {0x03, 0xff})
            {
                ClientEvent event;
                // The rest of the payload is well formed, an empty sender before the type and an
                // empty vector after it, so the type's value is the only reason to refuse. 0x03 is
                // the first number past the table.
                EXPECT_EQ(FailureOf(
                              [&] {
                                  ReadPayload(event, {0x0a, 0xa0, 0x0e, value, 0x0f, 0x00});
                              }),
                          "ConvertionException")
                    << int(value);
            }
        }

        TEST(DataTypesTest, ClientEventTypeHoldsItsThreeNamesAndValues)
        {
            // The values are part of the wire format, so existing entries must keep their numbers.
            // The count check makes an added entry fail until it is listed here.
            const std::vector<std::pair<std::string, int>> table = {
                {"DtmfPlayCompleted", 0}, {"DtmfOffsPlayCompleted", 1}, {"DtmfDetected", 2}};
            EXPECT_EQ(ClientEventType::RawInfo().m_count, table.size());
            for (const auto& entry : table)
            {
                // Looks up in both directions, name to number and number to name, each starting
                // from a new object so that one result cannot hide a failure of the other.
                ClientEventType byName;
                ASSERT_TRUE(byName.FromString(entry.first, false)) << entry.first;
                EXPECT_EQ(byName.CastToInt(), entry.second);
                ClientEventType byValue;
                ASSERT_TRUE(byValue.FromInt(entry.second, false));
                EXPECT_EQ(byValue.ToString(), entry.first);
            }
            // Starts from the last value, not the default one, so a refused number that reset the
            // object would be noticed. With false as the second argument the refusal is told by
            // the return value.
            ClientEventType e(ClientEventType::DtmfDetected);
            EXPECT_FALSE(e.FromInt(3, false));
            EXPECT_EQ(e.ToString(), "DtmfDetected");
        }

        // The valid indices are 0 to 2, so 3 is the first one outside. EXPECT_EXIT runs the call
        // in a child process and checks both the signal that ended it and its error output. gtest
        // runs suites whose names end in DeathTest before the others.
        TEST(DataTypesDeathTest, ClientEventTypeIndexOutsideTheTableIsFatal)
        {
            ClientEventType e;
            EXPECT_EXIT(e.SetValueIndex(3), KilledBySignal(SIGTERM), FatalText("RawInfo().IsValidIndex(val)") + "\n");
        }

        // ---- the dump of StreamStartData keeps SRTP keys out of the logs

        std::wstring StreamStartDump(const std::string& name, const std::string& localSdp, const std::string& remoteSdp)
        {
            // Spells out the whole dump, with fields indented by three spaces and line ends inside
            // an SDP shown as they are, not escaped. Callers pass the SDP texts as they should
            // appear, already redacted.
            return L"type = MediaBridgeControl::StreamStartData: {\n"
                   L"   m_name: \"" +
                   Utils::Utf8ToWstring(name) +
                   L"\"\n"
                   L"   m_localSdp: \"" +
                   Utils::Utf8ToWstring(localSdp) +
                   L"\"\n"
                   L"   m_remoteSdp: \"" +
                   Utils::Utf8ToWstring(remoteSdp) +
                   L"\"\n"
                   L"}\n";
        }

        struct SdpCase
        {
            // The text stored in the record, with its keys.
            std::string sdp;
            // The same text as the dump must show it.
            std::string shown;
        };

        // Every key holds "KEY", which nothing else in these texts does.
        const std::vector<SdpCase>& SdpCases()
        {
            // In the expected texts the replacement covers the method, its key and the lifetime
            // and MKI parts, up to a blank, a semicolon or the line end. It is a fixed lower-case
            // text, so "INLINE:KEY5" changes case and the blank in "inline: KEY3b" disappears. The
            // payload test picks entries 3 and 4 by index, so new cases belong at the end.
            static const std::vector<SdpCase> cases = {
                {"", ""},
                {"v=0\r\nm=audio 4000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
                 "v=0\r\nm=audio 4000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
                {"v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                 "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaKEY|2^20|1:32\r\n"
                 "a=sendrecv\r\n",
                 "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<redacted>\r\na=sendrecv\r\n"},
                // Several lines, blanks and tabs between the parts, session
                // parameters after the key.
                {"a=crypto:1  AES_CM_128_HMAC_SHA1_80\tinline:KEYone \r\n"
                 "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:KEYtwo|2^20 UNENCRYPTED_SRTCP\r\n",
                 "a=crypto:1  AES_CM_128_HMAC_SHA1_80\tinline:<redacted> \r\n"
                 "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:<redacted> UNENCRYPTED_SRTCP\r\n"},
                // Two keys on one line (MKIs), a blank after the method.
                {"a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:KEY3a|2^20|1:4;inline: KEY3b|2^20|2:4",
                 "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:<redacted>;inline:<redacted>"},
                // Sloppy peers: indentation, blanks around the name, other case,
                // bare LF and bare CR line ends, no end at all.
                {"v=0\n  a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:KEY4\ns=-",
                 "v=0\n  a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:<redacted>\ns=-"},
                {"a = crypto :5 AES_CM_128_HMAC_SHA1_80 INLINE:KEY5\rA=CRYPTO:6 AES_CM_128_HMAC_SHA1_80 Inline:KEY6",
                 "a = crypto :5 AES_CM_128_HMAC_SHA1_80 inline:<redacted>\rA=CRYPTO:6 AES_CM_128_HMAC_SHA1_80 "
                 "inline:<redacted>"},
            };
            return cases;
        }

        TEST(StreamStartDataDumpTest, ShowsEveryCryptoKeyAsRedactedAndTheRestAsItIs)
        {
            // Runs all 49 pairs of the seven texts, so that redacting one field is seen to work
            // whatever the other one holds, including nothing.
            for (const SdpCase& local : SdpCases())
            {
                for (const SdpCase& remote : SdpCases())
                {
                    SCOPED_TRACE(local.sdp + " | " + remote.sdp);
                    StreamStartData start;
                    start.m_name = "call-7";
                    start.m_localSdp = local.sdp;
                    start.m_remoteSdp = remote.sdp;

                    const std::wstring dump = start.ToString();
                    EXPECT_EQ(dump, StreamStartDump("call-7", local.shown, remote.shown));
                    // Independent of the expected texts above: even if one of them were written
                    // with a key left in, this check would fail.
                    EXPECT_THAT(Utils::WstringToUtf8(dump), Not(HasSubstr("KEY")));
                    // The record itself is untouched.
                    EXPECT_EQ(start.m_localSdp, local.sdp);
                    EXPECT_EQ(start.m_remoteSdp, remote.sdp);
                }
            }
        }

        TEST(StreamStartDataDumpTest, PayloadStillCarriesTheKeys)
        {
            // These two entries hold two keys each, and both have a length that suits the header
            // bytes expected below.
            const std::string local = SdpCases()[3].sdp;
            const std::string remote = SdpCases()[4].sdp;
            // Both take a raw header with a 16-bit length.
            ASSERT_TRUE(local.size() >= 32 && local.size() < 256 && remote.size() >= 32 && remote.size() < 256);
            // The record is dumped before it is serialized, so a dump that redacted the record's
            // own fields would change the payload.
            StreamStartData start;
            start.m_name = "n";
            start.m_localSdp = local;
            start.m_remoteSdp = remote;
            (void)start.ToString();

            const PayloadBytes payload = PayloadOf(start);
            // Lengths under 32 would fit in a one-byte header such as 0xa1, and from 256 on the
            // high length byte would no longer be 0x00. With 125 and 79 characters the headers are
            // 0xda 0x00 0x7d and 0xda 0x00 0x4f.
            PayloadBytes expected = {0x0a, 0xa1, 'n', 0x0a, 0xda, 0x00, static_cast<std::uint8_t>(local.size())};
            expected.insert(expected.end(), local.begin(), local.end());
            expected.insert(expected.end(), {0x0a, 0xda, 0x00, static_cast<std::uint8_t>(remote.size())});
            expected.insert(expected.end(), remote.begin(), remote.end());
            EXPECT_EQ(payload, expected);

            // The receiving side needs the real keys, so the texts must also come back unredacted
            // from the payload.
            StreamStartData read;
            ReadPayload(read, payload);
            EXPECT_EQ(read.m_localSdp, local);
            EXPECT_EQ(read.m_remoteSdp, remote);
        }
    }
}
