/*
 * Tests the table that maps record types to command numbers and turns payload bytes back into
 * records. Numbers come from the order of registration, so the same type can have different
 * numbers in the request and response lists. The round-trip helper sends a record through
 * MakePacket, compares the bytes with an independently encoded packet, and reads them back through
 * PackReceiver with the matching list. The death tests cover the rules that end the process: no
 * duplicate types, no entry without a create function, no index outside the table.
 */
#include "MbProtocol/CommandList.h"

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "MbProtocol/MakePacket.h"
#include "MbProtocol/MbProtoTestRecords.h"
#include "MbProtocol/PackReceiver.h"
#include "MbProtocol/Packet.h"
#include "Support/FatalText.h"

namespace CommandListTests
{
    namespace
    {
        using MbProtocol::CommandId;
        using MbProtocol::CommandList;
        using MbProtocol::TypeKey;
        using MbProtoTest::Bytes;

        // Registers Ping twice.
        class TwiceList : public CommandList
        {
        public:
            TwiceList() : CommandList(true)
            {
                // Ping gets number 0 and Volume 1; the third Add finds Ping already numbered and
                // dies. Volume in between shows that the duplicate need not be adjacent.
                Add<MbProtoTest::Ping>();
                Add<MbProtoTest::Volume>();
                Add<MbProtoTest::Ping>();
            }
        };

        Bytes ToBytes(const Utils::ByteArray& a)
        {
            return Bytes(a.Data(), a.Data() + a.Size());
        }

        // MakePacket of record, then the receiver of the other side: the
        // bytes are the golden header and the record's payload, and the record
        // read back equals the one sent.
        template <class T, class TList>
        void CheckRoundTrip(const MbProtoTest::WireHeader& w, T record)
        {
            // An ASSERT that fails below leaves only this helper, and the calling test goes on
            // with its next record, so the trace has to name the type.
            SCOPED_TRACE(MbProtocol::FormatTypeid(TypeKey<T>()));
            MbProtocol::PackHeader header;
            header.isRequest = w.isRequest;
            header.cmd = CommandId(w.cmd);
            header.contextToDispatch = w.contextToDispatch;
            header.contextToReply = w.contextToReply;
            header.ver = w.ver;

            const Utils::ByteArray packet = MbProtocol::MakePacket(header, record);
            const Bytes payload = MbProtoTest::PayloadOf(record);
            // The header takes 25 bytes whatever the record is: a Ping(5), whose payload is the
            // two bytes 03 05, makes a packet of 27.
            EXPECT_EQ(payload.size() + 25, packet.Size());
            EXPECT_EQ(MbProtoTest::EncodePacket(w, payload), ToBytes(packet));

            // TList has to be the list for the direction in w.isRequest, since the same command
            // number means another type in the other list.
            TList list;
            MbProtocol::PackReceiver receiver(MbProtocol::c_protoVersion, list);
            receiver.Put(packet);
            const boost::shared_ptr<MbProtocol::Packet> p = receiver.PeekPacket();
            ASSERT_TRUE(p);
            const boost::shared_ptr<T> back = p->As<T>();
            ASSERT_TRUE(back);
            EXPECT_TRUE(*back == record);
            // The record is shared with the packet, not copied.
            EXPECT_EQ(p->Data().get(), static_cast<QmMeta::Object*>(back.get()));
        }
    }

    TEST(CommandList, NumbersFollowRegistrationOrder)
    {
        const MbProtoTest::Requests requests;
        EXPECT_TRUE(requests.IsRequest());
        EXPECT_EQ(5u, requests.Count());
        // Requests numbers Ping 0, Volume 1, Tone 2, Note 3 and Bye 4. Responses numbers Failure
        // 0, Level 1 and Ping 2, so Ping is 0 in one direction and 2 in the other.
        EXPECT_EQ(CommandId(0), requests.TypeToCommand(TypeKey<MbProtoTest::Ping>()));
        EXPECT_EQ(CommandId(1), requests.TypeToCommand(TypeKey<MbProtoTest::Volume>()));
        EXPECT_EQ(CommandId(3), requests.TypeToCommand(TypeKey<MbProtoTest::Note>()));
        // Looking up a type that is not in the list is no error: it gives a bad id, which the
        // caller has to test for.
        EXPECT_TRUE(requests.TypeToCommand(TypeKey<MbProtoTest::Failure>()).IsBad());
        EXPECT_TRUE(requests.TypeToCommand("").IsBad());

        const MbProtoTest::Responses responses;
        EXPECT_FALSE(responses.IsRequest());
        EXPECT_EQ(CommandId(2), responses.TypeToCommand(TypeKey<MbProtoTest::Ping>()));
        EXPECT_EQ(TypeKey<MbProtoTest::Level>(), responses.At(CommandId(1)).m_name);
    }

    TEST(CommandList, OnlyTraitTypesAreNonTraceable)
    {
        const MbProtoTest::Responses responses;
        EXPECT_FALSE(responses.At(CommandId(0)).m_nonTraceable);
        // Entry 1 of the responses is Level, the one type of this list that is kept out of the
        // log.
        EXPECT_TRUE(responses.At(CommandId(1)).m_nonTraceable);
        EXPECT_FALSE(responses.At(CommandId(2)).m_nonTraceable);
    }

    TEST(CommandList, CreateDecodesIntoANewRecordOfTheEntryType)
    {
        const MbProtoTest::Requests requests;
        // Create takes the payload alone, without the packet header; the command number picks the
        // type to decode into. The result is a base pointer, so the cast below also proves which
        // type was made.
        const Bytes payload = MbProtoTest::PayloadOf(MbProtoTest::Volume(-3, true));
        const boost::shared_ptr<QmMeta::Object> record =
            requests.Create(CommandId(1), Utils::ByteArray(payload.data(), payload.size()));
        const auto volume = boost::dynamic_pointer_cast<MbProtoTest::Volume>(record);
        ASSERT_TRUE(volume);
        EXPECT_TRUE(*volume == MbProtoTest::Volume(-3, true));
    }

    TEST(CommandList, MakePacketRoundTripsEveryType)
    {
        // The braces hold isRequest, cmd, contextToDispatch, contextToReply and ver, so {1, 0, 3,
        // 4, 1} is request 0 for context 3 with replies to context 4. The command must be the
        // record's number in the list named as second template argument. The records include a
        // negative number, an empty string inside a list, a 300-character text and a character
        // outside the Basic Multilingual Plane.
        CheckRoundTrip<MbProtoTest::Ping, MbProtoTest::Requests>({1, 0, 3, 4, 1}, MbProtoTest::Ping(-77));
        CheckRoundTrip<MbProtoTest::Volume, MbProtoTest::Requests>({1, 1, 0, 0, 1}, MbProtoTest::Volume(100000, true));
        CheckRoundTrip<MbProtoTest::Tone, MbProtoTest::Requests>({1, 2, 0, 9, 1},
                                                                 MbProtoTest::Tone("1#*", {"speaker", "", "headset"}));
        CheckRoundTrip<MbProtoTest::Note, MbProtoTest::Requests>({1, 3, 0, 0, 1},
                                                                 MbProtoTest::Note(std::string(300, 'n')));
        CheckRoundTrip<MbProtoTest::Bye, MbProtoTest::Requests>({1, 4, 0, 0, 1}, MbProtoTest::Bye());
        CheckRoundTrip<MbProtoTest::Failure, MbProtoTest::Responses>(
            {0, 0, 0, 0, 1}, MbProtoTest::Failure(500, L"\u00fcber \U0001F600"));
        CheckRoundTrip<MbProtoTest::Level, MbProtoTest::Responses>({0, 1, 0, 0, 1}, MbProtoTest::Level(42));
    }

    TEST(CommandList, AsOtherTypeIsEmpty)
    {
        MbProtoTest::Requests requests;
        MbProtocol::PackReceiver receiver(MbProtocol::c_protoVersion, requests);
        receiver.Put(MbProtoTest::ToByteArray(MbProtoTest::EncodeRecord({1, 0, 0, 0, 1}, MbProtoTest::Ping(1))));
        const boost::shared_ptr<MbProtocol::Packet> p = receiver.PeekPacket();
        ASSERT_TRUE(p);
        // Volume is in the receiver's list and Failure is not; both give an empty pointer instead
        // of a wrongly typed one.
        EXPECT_FALSE(p->As<MbProtoTest::Volume>());
        EXPECT_FALSE(p->As<MbProtoTest::Failure>());
        EXPECT_TRUE(p->As<MbProtoTest::Ping>());
    }

    TEST(CommandListDeathTest, RegisteringATypeTwiceIsFatal)
    {
        EXPECT_DEATH(TwiceList(), FatalText("TypeToCommand(name).IsBad()"));
    }

    TEST(CommandListDeathTest, EntryWithoutCreateFunctionIsFatal)
    {
        EXPECT_DEATH(CommandList::Info("x", CommandList::Info::CreateFn(), false), FatalText("m_createFn"));
    }

    TEST(CommandListDeathTest, CreateOutsideTheListIsFatal)
    {
        const MbProtoTest::Requests requests;
        const Utils::ByteArray payload(std::size_t(1), std::uint8_t(0xc0), std::size_t(0));
        // The five requests have the indexes 0 to 4, so 5 is the first one past the end and -1
        // lies just before the start. The index check fails before the payload matters.
        EXPECT_DEATH(requests.Create(CommandId(5), payload), FatalText("Utils::ValidateIndex(m_types, i)"));
        EXPECT_DEATH(requests.Create(CommandId(-1), payload), FatalText("Utils::ValidateIndex(m_types, i)"));
    }
}
