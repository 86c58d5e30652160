/*
 * Tests the protocol object that cuts incoming bytes into packets and hands each to a context, and
 * that encodes outgoing records for a send function. PutData offers a packet to the newest context
 * registered under the packet's contextToDispatch; if there is none, or it declines, the default
 * handler gets the packet. The fixture stores sent bytes, received packets and log records, so a
 * test builds the object with Make, feeds it with Put or Send and compares the three stores. A
 * responder receives Requests and sends Responses, a requester the other way round.
 */
#include "MbProtocol/MbProto.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "MbProtocol/Context.h"
#include "MbProtocol/MbProtoTestRecords.h"
#include "MbProtocol/PackReceiver.h"
#include "MbProtocol/Packet.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogLevel.h"
#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"
#include "Utils/Text/StringConv.h"

namespace MbProtoTests
{
    namespace
    {
        using MbProtocol::Context;
        using MbProtocol::Packet;
        using MbProtoTest::Bytes;
        using MbProtoTest::Concat;
        using MbProtoTest::EncodeRecord;
        using testing::ElementsAre;
        using testing::IsEmpty;
        using testing::StartsWith;

        using Proto = MbProtocol::MbProto<1, MbProtoTest::Requests, MbProtoTest::Responses>;

        // The responder's view: it receives requests, Ping carries the packet's number.
        Bytes PingTo(std::int32_t context, int seq)
        {
            // Command 0 is Ping in the request list, so these bytes suit only an object made as
            // responder.
            return EncodeRecord({1, 0, context, 0, 1}, MbProtoTest::Ping(seq));
        }

        Bytes ToBytes(const Utils::ByteArray& a)
        {
            return Bytes(a.Data(), a.Data() + a.Size());
        }

    }

    // One protocol object over a private log tree; records what it sends
    // and what each context receives ("<context>:<seq>").
    class MbProtoFixture : public testing::Test
    {
    protected:
        // Builds the object under test, and may be called again within a test to get one with an
        // empty input buffer or another log mask. m_sent and m_received are not cleared by this. A
        // Context refers to the object it was made with and unregisters from it when destroyed, so
        // no Context may be alive when Make is called again.
        void Make(bool responder, QmLogV2::LogLevelMask mask = QmLogV2::LevelToMask(7))
        {
            m_log.SetLevel(mask, true);
            m_proto = std::make_unique<Proto>(
                responder, m_log, [this](const Utils::ByteArray& bytes) { m_sent.push_back(ToBytes(bytes)); },
                [this](const Packet& p) { return Note("default", p); });
            // Drops the records written so far, so that ProtoRecords returns only what the test
            // itself causes.
            m_root.Take();
        }

        // Falls back in three steps: a Ping is noted by its number, another decoded record by its
        // type, and a packet without a record, as for an unknown command, by its command number.
        // Returns true because the default handler uses the result directly and must accept the
        // packet.
        bool Note(const std::string& who, const Packet& p)
        {
            if (const auto ping = p.As<MbProtoTest::Ping>())
                m_received.push_back(who + ":" + std::to_string(ping->m_seq));
            else if (p.Data())
                m_received.push_back(who + ":" + MbProtocol::FormatTypeid(p.CommandType()));
            else
                m_received.push_back(who + ":cmd " + std::to_string(p.Header().cmd.Value()));
            return true;
        }

        Context::OnPacketFn Handler(const std::string& who, bool handled)
        {
            // Note's own result is dropped: handled alone decides whether the packet counts as
            // dispatched or goes on to the default handler.
            return [this, who, handled](const Packet& p)
            {
                Note(who, p);
                return handled;
            };
        }

        void Put(const Bytes& bytes) { m_proto->PutData(MbProtoTest::ToByteArray(bytes)); }

        // "<tag>: <text>" of the records on the "proto" node since the last call.
        std::vector<std::string> ProtoRecords()
        {
            std::vector<std::string> res;
            // Take empties the whole log tree, so records of other nodes are discarded by this
            // call too and cannot be read later.
            for (const QmLogV2::LogRecord& record : m_root.Take())
            {
                // The node is "proto-<n>": its name is generated.
                if (record.Path().rfind("R.Ctl.proto-", 0) == 0 && record.Tag() != "LogInfo")
                    res.push_back(record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
            }
            return res;
        }

        // The order of these members matters: they are destroyed from last to first, so the
        // protocol object goes before the log it writes to and before the vectors its callbacks
        // fill.
        LogTestRoot m_root;
        QmLogV2::Log m_log{m_root.R(), "Ctl", false, QmLogV2::ChildrenDetach::Forbidden};
        std::vector<Bytes> m_sent;
        std::vector<std::string> m_received;
        std::unique_ptr<Proto> m_proto;
    };

    TEST_F(MbProtoFixture, UnmatchedContextGoesToDefaultWithoutWarning)
    {
        Make(true);
        Context other(*m_proto, 5, "other", Handler("other", true));
        // Discards the "Register context" record, which would otherwise be the first one compared
        // below.
        m_root.Take();
        Put(PingTo(7, 1));
        EXPECT_THAT(m_received, ElementsAre("default:1"));
        EXPECT_THAT(ProtoRecords(),
                    ElementsAre("Info: Dispatch to 'default'[0]; PACKET req cmd = 0 [Ping] contextToDispatch = 7 "
                                "contextToReply = 0 ver = 1 data[2]"));
    }

    TEST_F(MbProtoFixture, NewestContextWithTheIdWins)
    {
        Make(true);
        Context older(*m_proto, 5, "older", Handler("older", true));
        Context newer(*m_proto, 5, "newer", Handler("newer", true));
        Context another(*m_proto, 6, "another", Handler("another", true));
        // Two contexts share id 5 and the later one gets the packet. "another" is newer still but
        // has id 6, so age counts only among equal ids. Id 0 belongs to the default handler.
        Put(PingTo(5, 1));
        Put(PingTo(6, 2));
        Put(PingTo(0, 3));
        EXPECT_THAT(m_received, ElementsAre("newer:1", "another:2", "default:3"));
    }

    TEST_F(MbProtoFixture, DeclinedPacketGoesToDefaultAfterOneWarning)
    {
        Make(true);
        // The handler notes the packet and then declines it, so the same packet shows up twice in
        // m_received: once here and once at the default handler.
        Context declining(*m_proto, 5, "declining", Handler("declining", false));
        m_root.Take();
        Put(PingTo(5, 1));
        EXPECT_THAT(m_received, ElementsAre("declining:1", "default:1"));
        const std::vector<std::string> records = ProtoRecords();
        ASSERT_EQ(2u, records.size());
        EXPECT_THAT(records[0], StartsWith("Info: Dispatch to 'declining'[5]; PACKET req"));
        EXPECT_EQ("Warning: Packet was not dispatched, try with default handler", records[1]);
    }

    TEST_F(MbProtoFixture, PostDispatchRunsOnlyAfterAHandledPacket)
    {
        Make(true);
        bool accept = false;
        int post = 0;
        Context ctx(*m_proto, 5, "ctx", [&accept](const Packet&) { return accept; });
        ctx.SetPostDispatchFn([&post]() { ++post; });
        // The context declines this packet and the default handler accepts it; that does not count
        // as handled by the context, so its post-dispatch function stays silent.
        Put(PingTo(5, 1));
        EXPECT_EQ(0, post);
        accept = true;
        Put(PingTo(5, 2));
        EXPECT_EQ(1, post);
    }

    TEST_F(MbProtoFixture, RegisteringAndUnregisteringAreLogged)
    {
        Make(true);
        {
            // The constructor registers the context and the destructor unregisters it, so the
            // inner block marks its whole time in the protocol object.
            Context named(*m_proto, 5, "name", Handler("name", true));
            EXPECT_EQ("'name'[5]", named.Info());
            EXPECT_THAT(ProtoRecords(), ElementsAre("Info: Register context: 'name'[5]"));
        }
        EXPECT_THAT(ProtoRecords(), ElementsAre("Info: Unregister context: 'name'[5]"));

        // Gone: its id reaches the default context again.
        Put(PingTo(5, 1));
        EXPECT_THAT(m_received, ElementsAre("default:1"));
    }

    TEST_F(MbProtoFixture, PacketsAreDispatchedInOrderWhenComplete)
    {
        Make(true);
        const Bytes third = PingTo(0, 3);
        // A Ping packet has 27 bytes, 25 of header and 2 of payload. Cutting the third one after
        // 20 bytes splits it inside the header, so it must wait until the remaining 7 bytes
        // arrive.
        Put(Concat({PingTo(0, 1), PingTo(0, 2), Bytes(third.begin(), third.begin() + 20)}));
        EXPECT_THAT(m_received, ElementsAre("default:1", "default:2"));
        Put(Bytes(third.begin() + 20, third.end()));
        EXPECT_THAT(m_received, ElementsAre("default:1", "default:2", "default:3"));
    }

    TEST_F(MbProtoFixture, BadHeaderThrowsAfterTheEarlierPacketsAndKeepsTheRest)
    {
        Make(true);
        Bytes badCrc = PingTo(0, 2);
        // One flipped bit in the header is enough to make its check fail. The first packet has
        // been dispatched by then, since packets are handled one at a time and not checked as a
        // batch.
        badCrc[3] ^= 0x10;
        EXPECT_THROW(Put(Concat({PingTo(0, 1), badCrc, PingTo(0, 3)})), ESS::Exception);
        EXPECT_THAT(m_received, ElementsAre("default:1"));

        // A packet that fails its checks is consumed whole: the one behind it
        // comes out on the next call.
        m_received.clear();
        // A new object, so that the damaged bytes left in the old one's buffer do not affect the
        // second half.
        Make(true);
        // The middle packet is well formed but has version 2, while Proto is built for version 1.
        EXPECT_THROW(Put(Concat({PingTo(0, 1), EncodeRecord({1, 0, 0, 0, 2}, MbProtoTest::Ping(2)), PingTo(0, 3)})),
                     MbProtocol::BadIncomingPacket);
        EXPECT_THAT(m_received, ElementsAre("default:1"));
        // An empty Put adds no bytes; it only resumes work on the packets still in the buffer.
        Put(Bytes());
        EXPECT_THAT(m_received, ElementsAre("default:1", "default:3"));
    }

    // A newer peer's command is its owner's to judge: it reaches the
    // context it names like any other packet, and the stream goes on.
    TEST_F(MbProtoFixture, UnknownCommandIsDispatchedLikeAnyPacket)
    {
        Make(true);
        Context other(*m_proto, 5, "other", Handler("other", true));
        m_root.Take();
        // The request list ends at 4, so neither 9 nor -3 has a type. The first goes to context 5
        // and the second to the default handler, and the known packet behind them still arrives.
        // Three records for three packets mean that no warning was logged.
        Put(Concat({EncodeRecord({1, 9, 5, 0, 1}, MbProtoTest::Ping(1)),
                    MbProtoTest::EncodePacket({1, -3, 0, 0, 1}, Bytes()), PingTo(0, 2)}));
        EXPECT_THAT(m_received, ElementsAre("other:cmd 9", "default:cmd -3", "default:2"));
        const std::vector<std::string> records = ProtoRecords();
        ASSERT_EQ(3u, records.size());
        EXPECT_EQ("Info: Dispatch to 'other'[5]; PACKET req cmd = 9 contextToDispatch = 5 contextToReply = 0 ver = 1 "
                  "data[2]",
                  records[0]);
    }

    TEST_F(MbProtoFixture, ExceptionOfAPacketFunctionLeavesPutData)
    {
        Make(true);
        Context throwing(*m_proto, 5, "throwing", [](const Packet&) -> bool { throw std::runtime_error("refused"); });
        // Packet 2 is already taken from the buffer when its handler throws. It is not offered
        // again: the next call goes on with packet 3.
        EXPECT_THROW(Put(Concat({PingTo(0, 1), PingTo(5, 2), PingTo(0, 3)})), std::runtime_error);
        EXPECT_THAT(m_received, ElementsAre("default:1"));
        Put(Bytes());
        EXPECT_THAT(m_received, ElementsAre("default:1", "default:3"));
    }

    TEST_F(MbProtoFixture, ResponderSendsResponses)
    {
        Make(true);
        const MbProtoTest::Failure failure(404, L"no device");
        // Failure is response 0, so the expected header starts with 0 for a response and 0 for the
        // command, followed by the contexts 3 and 4.
        m_proto->Send(3, 4, failure);
        ASSERT_EQ(1u, m_sent.size());
        EXPECT_EQ(EncodeRecord({0, 0, 3, 4, 1}, failure), m_sent[0]);

        m_proto->Send(0, 0, MbProtoTest::Ping(8)); // Ping is response 2
        ASSERT_EQ(2u, m_sent.size());
        EXPECT_EQ(EncodeRecord({0, 2, 0, 0, 1}, MbProtoTest::Ping(8)), m_sent[1]);
    }

    TEST_F(MbProtoFixture, RequesterSendsRequests)
    {
        Make(false);
        // Note is request 3. The negative context id must reach the wire unchanged.
        m_proto->Send(-1, 7, MbProtoTest::Note("hi"));
        ASSERT_EQ(1u, m_sent.size());
        EXPECT_EQ(EncodeRecord({1, 3, -1, 7, 1}, MbProtoTest::Note("hi")), m_sent[0]);
    }

    // No peer takes a payload over the limit: it is refused here, before
    // anything reaches the send function, and the limit itself goes out.
    TEST_F(MbProtoFixture, SendRefusesAPayloadOverTheLimitWithAnErrorRecord)
    {
        Make(false);
        // What a Note's payload adds to its text: the same for every text this long.
        m_proto->Send(0, 0, MbProtoTest::Note(std::string(70000, 'a')));
        ASSERT_EQ(1u, m_sent.size());
        // Measured from a real packet instead of written as a constant: what remains after taking
        // away the header and the 70000 characters is the encoding's own share. Subtracting it
        // from a wanted payload size below gives the text length that hits that size exactly.
        const std::size_t overhead = m_sent[0].size() - MbProtocol::HeaderSize() - 70000;

        struct Case
        {
            std::size_t payload;
            bool sent;
        };
        // The limit is 4194304 bytes, or 4 * 1024 * 1024. The two cases lie one byte apart, on
        // either side of it.
        const Case cases[] = {{MbProtocol::c_maxPayloadSize, true}, {MbProtocol::c_maxPayloadSize + 1, false}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.payload);
            m_sent.clear();
            // Called only to empty the log, so that records of the previous Send are not counted
            // for this case.
            ProtoRecords();
            m_proto->Send(0, 0, MbProtoTest::Note(std::string(c.payload - overhead, 'n')));
            const std::vector<std::string> records = ProtoRecords();
            if (!c.sent)
            {
                // A refused payload is reported through the log alone: Send returns normally and
                // the send function is not called.
                EXPECT_TRUE(m_sent.empty());
                EXPECT_THAT(records, ElementsAre("Error: Sending Note refused: Payload size too big: actual(4194305) > "
                                                 "limit(4194304)"));
                continue;
            }
            ASSERT_EQ(1u, m_sent.size());
            EXPECT_THAT(records, ElementsAre(StartsWith("Info: Sending PACKET req cmd = 3 [Note]")));
            // The receiving side must take a payload of exactly the limit as well, or a packet
            // that Send lets through would be lost at the peer.
            MbProtoTest::Requests requests;
            MbProtocol::PackReceiver receiver(1, requests);
            receiver.Put(MbProtoTest::ToByteArray(m_sent[0]));
            const boost::shared_ptr<Packet> packet = receiver.PeekPacket();
            ASSERT_TRUE(packet);
            EXPECT_EQ(c.payload, packet->Payload().Size());
        }
    }

    // Sending is logged as info (with the dump when the packet level is on),
    // receiving under the packet tag; non-traceable types never.
    TEST_F(MbProtoFixture, SendingAtInfoLevelLogsTraceableTypesOnly)
    {
        Make(true);
        // Failure is traceable and Level is not. Both are sent, as the count of 2 at the end
        // shows, but only Failure leaves a record.
        m_proto->Send(0, 0, MbProtoTest::Failure(1, L"x"));
        m_proto->Send(0, 0, MbProtoTest::Level(60));
        EXPECT_THAT(ProtoRecords(),
                    ElementsAre("Info: Sending PACKET resp cmd = 0 [Failure] contextToDispatch = 0 contextToReply = 0 "
                                "ver = 1 data[5]"));
        EXPECT_EQ(2u, m_sent.size());
    }

    TEST_F(MbProtoFixture, SendingAtPacketLevelLogsTheDumpAsInfo)
    {
        // Turns on all bits of the mask, the packet level included. The record then ends with the
        // payload bytes, here 03 05 for Ping(5), but keeps the Info tag.
        Make(true, ~QmLogV2::LogLevelMask(0));
        m_proto->Send(0, 0, MbProtoTest::Ping(5));
        m_proto->Send(0, 0, MbProtoTest::Level(60));
        EXPECT_THAT(ProtoRecords(), ElementsAre("Info: Sending PACKET resp cmd = 2 [Ping] contextToDispatch = 0 "
                                                "contextToReply = 0 ver = 1 data[2] {03 05}"));
    }

    TEST_F(MbProtoFixture, ReceivingLogsTraceableTypesOnly)
    {
        // As a requester the object receives responses, where Level is command 1 and Ping is 2.
        // Both reach the handler, and only Ping is logged.
        Make(false, ~QmLogV2::LogLevelMask(0));
        Put(Concat({EncodeRecord({0, 1, 0, 0, 1}, MbProtoTest::Level(9)),
                    EncodeRecord({0, 2, 0, 0, 0x01}, MbProtoTest::Ping(4))}));
        EXPECT_THAT(m_received, ElementsAre("default:Level", "default:4"));
        EXPECT_THAT(ProtoRecords(), ElementsAre("Packet: Dispatch to 'default'[0]; PACKET resp cmd = 2 [Ping] "
                                                "contextToDispatch = 0 contextToReply = 0 ver = 1 data[2] {03 04}"));

        Make(false, QmLogV2::LevelToMask(5));
        // Below info nothing is logged.
        Put(EncodeRecord({0, 2, 0, 0, 1}, MbProtoTest::Ping(5)));
        EXPECT_THAT(ProtoRecords(), IsEmpty());
        // m_received still holds the entries from before the second Make, so only the last one is
        // looked at.
        EXPECT_EQ("default:5", m_received.back());
    }

    // Two peers back to back: a request answered from inside the packet function.
    TEST(MbProtoPeers, RequestIsAnsweredFromThePacketFunction)
    {
        LogTestRoot root;
        QmLogV2::Log log(root.R(), "Peers", false, QmLogV2::ChildrenDetach::Forbidden);
        std::unique_ptr<Proto> requester;
        std::unique_ptr<Proto> responder;
        std::vector<int> answers;

        // The two objects need each other, so the callbacks capture the unique_ptrs by reference
        // and look at them only when called. Nothing may be sent before both are set.
        responder = std::make_unique<Proto>(
            true, log, [&](const Utils::ByteArray& bytes) { requester->PutData(bytes); },
            [&](const Packet& p)
            {
                const auto ping = p.As<MbProtoTest::Ping>();
                EXPECT_TRUE(ping);
                if (ping)
                    responder->Send(p.Header().contextToReply, 0, MbProtoTest::Ping(ping->m_seq + 100));
                return true;
            });
        requester = std::make_unique<Proto>(
            false, log, [&](const Utils::ByteArray& bytes) { responder->PutData(bytes); },
            [&](const Packet& p)
            {
                // Marks a reply that missed the "replies" context: a -1 among the answers would
                // make the final comparison fail.
                answers.push_back(-1);
                return true;
            });
        // Declared after requester, so it is destroyed first and can still unregister from it.
        Context replies(*requester, 9, "replies",
                        [&](const Packet& p)
                        {
                            answers.push_back(p.As<MbProtoTest::Ping>()->m_seq);
                            return true;
                        });

        // The whole exchange runs inside this call: the request enters the responder's PutData,
        // its handler sends Ping(101), and that enters the requester's PutData before Send
        // returns. The answers are therefore complete and in order without any waiting.
        requester->Send(0, 9, MbProtoTest::Ping(1));
        requester->Send(0, 9, MbProtoTest::Ping(2));
        EXPECT_THAT(answers, ElementsAre(101, 102));
    }

    TEST(MbProtoDeathTest, ProgrammingErrorsAreFatal)
    {
        LogTestRoot root;
        QmLogV2::Log log(root.R(), "Ctl", false, QmLogV2::ChildrenDetach::Forbidden);
        const Proto::DataSendFn send = [](const Utils::ByteArray&) {};
        const Context::OnPacketFn accept = [](const Packet&) { return true; };

        EXPECT_DEATH(Proto(true, log, Proto::DataSendFn(), accept), FatalText("m_sendFn"));
        EXPECT_DEATH(Proto(true, log, send, Context::OnPacketFn()), FatalText("m_handlerFn"));
        EXPECT_DEATH(
            {
                Proto proto(true, log, send, accept);
                proto.Send(0, 0, MbProtoTest::Note("a request")); // the responder sends responses only
            },
            FatalText("Sending bad packet with type " + MbProtocol::TypeKey<MbProtoTest::Note>()));
        // The default handler is the last one asked. When it declines too, nobody is left to take
        // the packet, and that is fatal instead of being ignored.
        EXPECT_DEATH(
            {
                Proto proto(true, log, send, [](const Packet&) { return false; });
                proto.PutData(MbProtoTest::ToByteArray(PingTo(0, 1)));
            },
            FatalText("ok"));
        EXPECT_DEATH(
            {
                // Declined by its context, then by the default context.
                Proto proto(true, log, send, [](const Packet&) { return false; });
                Context declining(proto, 5, "declining", [](const Packet&) { return false; });
                proto.PutData(MbProtoTest::ToByteArray(PingTo(5, 1)));
            },
            FatalText("ok"));
    }

    TEST(MbProtoDeathTest, ContextMisuseIsFatal)
    {
        LogTestRoot root;
        QmLogV2::Log log(root.R(), "Ctl", false, QmLogV2::ChildrenDetach::Forbidden);
        const Proto::DataSendFn send = [](const Utils::ByteArray&) {};
        const Context::OnPacketFn accept = [](const Packet&) { return true; };
        Proto proto(true, log, send, accept);

        EXPECT_DEATH(Context(proto, 5, "", accept), FatalText("!m_desc.empty()"));
        EXPECT_DEATH(Context(proto, 5, "x", Context::OnPacketFn()), FatalText("m_handlerFn"));
        EXPECT_DEATH(proto.RegisterContext(nullptr), FatalText("p != 0"));
        EXPECT_DEATH(proto.UnregisterContext(nullptr), FatalText("p != 0"));
        // Id 0 stands for the default handler, so no context may be registered under it.
        EXPECT_DEATH(
            {
                Context unregistered(proto, 0, "default-like", accept);
                proto.RegisterContext(&unregistered);
            },
            FatalText("!p->IsDefault()"));
        // The destructor unregisters a second time and removes 0 entries where exactly 1 is
        // required. Code that owns a Context must leave unregistering to it.
        EXPECT_DEATH(
            {
                Context twice(proto, 3, "twice", accept);
                proto.UnregisterContext(&twice); // and again when it dies
            },
            FatalText("Utils::RemoveAllByValue(m_handlers, p) == 1"));
    }
}
