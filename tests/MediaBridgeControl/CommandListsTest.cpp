/*
 * Pins the command numbers of the request and response lists, because a type's position in a list
 * is its number on the wire. A table of expected entries is built from the record types themselves
 * and compared position by position, with lookups from type to number and from number to type. A
 * last test sends real field values through both lists.
 */
#include "MediaBridgeControl/CommandLists.h"

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "MbProtocol/CommandId.h"
#include "MediaBridgeControl/DataTypes.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"

// Inside the namespace, so the records need no qualification here.
namespace MediaBridgeControl
{
    namespace
    {
        using MbProtocol::CommandId;

        // What a list must hold at one position.
        struct ListEntry
        {
            std::string key;
            bool nonTraceable;
            Utils::ByteArray payload; // of a default record of the type
        };

        // Derives the expectation from the type alone: its key and the bytes a default-constructed
        // record serializes to, which later serve as input for Create.
        template <class T> ListEntry EntryOf(bool nonTraceable = false)
        {
            T record;
            Utils::ByteArray payload;
            QmMeta::QmMetaMsgpackSerializer::Serialize(record, payload);
            return {MbProtocol::TypeKey<T>(), nonTraceable, payload};
        }

        void ExpectListHolds(const MbProtocol::CommandList& list, const std::vector<ListEntry>& expected)
        {
            // Stops this helper on a wrong count, so the loop does not ask for a position the list
            // lacks. The calling test still goes on to its own last check.
            ASSERT_EQ(list.Count(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
            {
                // The index is the command number, so inserting or reordering a type in the list
                // fails here for every entry it shifts.
                const CommandId id(static_cast<std::int32_t>(i));
                SCOPED_TRACE(expected[i].key);
                EXPECT_EQ(list.TypeToCommand(expected[i].key), id);
                EXPECT_EQ(list.At(id).m_nonTraceable, expected[i].nonTraceable);
                // The entry decodes into its own type.
                const boost::shared_ptr<QmMeta::Object> record = list.Create(id, expected[i].payload);
                ASSERT_TRUE(record);
                // Decoding alone does not identify the type: MicLevelTrackingEnable, AgcCtrl and
                // TestAudioDev all have the default payload 0x00 0x00. The dynamic type of the
                // created object settles it, and has to match the key.
                const QmMeta::Object& object = *record;
                EXPECT_EQ(std::string(typeid(object).name()), expected[i].key);
            }
        }

        TEST(CommandListsTest, RequestListNumbersTheFourteenRequestsInProtocolOrder)
        {
            const RequestList list;
            EXPECT_TRUE(list.IsRequest());
            ExpectListHolds(list,
                            {EntryOf<StreamStartData>(), EntryOf<StreamStopData>(), EntryOf<GlobalState>(),
                             EntryOf<DtmfData>(), EntryOf<DtmfPlayer>(), EntryOf<DtmfDetector>(),
                             EntryOf<SetAudioDeviceRequest>(), EntryOf<SetSpkDigitalLevel>(),
                             EntryOf<SetMicDigitalLevel>(), EntryOf<DevVolume>(), EntryOf<MicLevelTrackingEnable>(),
                             EntryOf<AgcCtrl>(), EntryOf<TestAudioDev>(), EntryOf<SpkMp3Binary>()});
            // Error is a response only, so the request list must answer with a bad id, not a
            // number.
            EXPECT_TRUE(list.TypeToCommand(MbProtocol::TypeKey<Error>()).IsBad());
        }

        TEST(CommandListsTest, RespListNumbersTheSixResponsesAndOnlyMicLevelIsNotTraced)
        {
            const RespList list;
            EXPECT_FALSE(list.IsRequest());
            ExpectListHolds(list,
                            {EntryOf<Error>(), EntryOf<ClientInfo>(), EntryOf<ClientEvent>(),
                             EntryOf<AudioDeviceListUpdate>(), EntryOf<DevVolume>(), EntryOf<MicLevelTracking>(true)});
            EXPECT_TRUE(list.TypeToCommand(MbProtocol::TypeKey<StreamStartData>()).IsBad());
        }

        TEST(CommandListsTest, ListsDecodeTheValuesOfTheirCommands)
        {
            // DevVolume travels as request 9 and response 4 with one payload form.
            DevVolume volume;
            // None of the values is the field's default, so a field that was not decoded shows up.
            // 0.25 is exact in binary, which makes the equality check on the float sound.
            volume.m_deviceType = 1;
            volume.m_deviceName = L"Mic";
            volume.m_deviceVolume = 0.25f;
            Utils::ByteArray payload;
            QmMeta::QmMetaMsgpackSerializer::Serialize(volume, payload);

            for (const auto& created :
                 {RequestList().Create(CommandId(9), payload), RespList().Create(CommandId(4), payload)})
            {
                const auto read = boost::dynamic_pointer_cast<DevVolume>(created);
                ASSERT_TRUE(read);
                EXPECT_EQ(read->m_deviceType, 1);
                EXPECT_EQ(read->m_deviceName, L"Mic");
                EXPECT_EQ(read->m_deviceVolume, 0.25f);
            }
        }
    }
}
