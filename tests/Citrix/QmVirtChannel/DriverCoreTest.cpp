/*
 * Drives the channel driver's core from both sides: as the client, through the linked glue and a
 * small fake winstation, and as the plug-in, through subscriptions, sent packets and kept objects.
 * An open travels from the fake through the glue to the core, which queries the channel and then
 * registers its receive hook; the fake keeps that hook and later delivers packets through it. The
 * core is one per process and points into the winstation that opened it, so it has to be released
 * before that winstation goes and before another open. Calls that must abort run as death tests in
 * a child process, which leaves the parent's core and log state alone.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/DriverCoreBase.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "Citrix/Shared/Constants.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "Support/FatalText.h"
#include "Support/InstanceCollector.h"
#include "Support/LogTestRoot.h"

// The glue linked into this program maps the client's calls onto these, as
// it does onto the plug-in's entry points.
extern "C" {
// Opens the core and nothing more. Tests that go on to deliver packets set the VD's marker
// themselves, with MarkVd after Open.
int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    return Citrix::QmVirtChannel::InitiateQmVirtualChannelDriver(pVd, pOpen, pSize);
}
int DriverClose(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize)
{
    Citrix::QmVirtChannel::ReleaseQmVirtualDriver();
    return CLIENT_STATUS_SUCCESS;
}
// Like the query and set entries below, it answers success and leaves its arguments alone, since
// no test here depends on what they would report.
int DriverInfo(VD* pVd, DLLINFO* pInfo, unsigned short* pSize)
{
    return CLIENT_STATUS_SUCCESS;
}
int DriverPoll(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize)
{
    return Citrix::QmVirtChannel::QmVirtChannelDriverPoll(pVd, pPoll, pSize);
}
int DriverQueryInformation(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize)
{
    return CLIENT_STATUS_SUCCESS;
}
int DriverSetInformation(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize)
{
    return CLIENT_STATUS_SUCCESS;
}
}

namespace
{
    using namespace Citrix::QmVirtChannel;
    using Citrix::Shared::Constants::c_qmDriverMarker;

    // The client as far as the core reaches it: a winstation with the open
    // query and the write hook. The hook hands back the winstation data and
    // the write size but no procedures.
    class TinyWinstation
    {
    public:
        // What the client answers; the number of hook requests it saw.
        std::uint16_t m_channel = 3;
        // The two statuses are returned by Query and Set as they stand, so a test can refuse
        // either step of the open separately and tell from the resulting number which one it was.
        int m_openStatus = CLIENT_STATUS_SUCCESS;
        int m_hookStatus = CLIENT_STATUS_SUCCESS;
        std::uint16_t m_maxWriteSize = 1400;
        // Counted on entry to Set, so a refused request counts too; 0 means that the core gave up
        // before it asked for the hook.
        int m_hookRequests = 0;

        // Wires the records to each other by address: the link points to this object and to its
        // own procedure table. A copied or moved winstation would still point to the old one, so
        // tests keep each one in place.
        TinyWinstation()
        {
            // The slots not set here stay null, and VdCallWd answers CLIENT_ERROR_NO_WD_PROCEDURE
            // for a null slot.
            m_procedures[WDxQUERYINFORMATION] = &Query;
            m_procedures[WDxSETINFORMATION] = &Set;
            m_link.pWdContext = this;
            m_link.pProcedures = m_procedures;
            m_link.ProcedureCount = c_procedureCount;
            m_open.pWdLink = &m_link;
        }

        // Through the glue, as the client opens a driver.
        int Open()
        {
            unsigned short size = 0;
            return VdOpen(&m_vd, &m_open, &size);
        }

        // What the start-up does once the core exists.
        void MarkVd() { m_vd.pPrivate = reinterpret_cast<void*>(c_qmDriverMarker); }

        // Calls the receive procedure that the core registered, with the data pointer and type it
        // gave. It needs an earlier open that reached the hook request, because pProc is null
        // until then. The hook is kept after the core's release, which lets a test deliver late
        // packets.
        int Deliver(unsigned char* pData, unsigned short length)
        {
            return m_hook.pProc(m_hook.pVdData, m_hook.Type, pData, length);
        }

        // Goes through the glue to DriverPoll with a fresh, zeroed poll record, so nothing carries
        // over from one poll to the next.
        int Poll()
        {
            DLLPOLL poll{};
            unsigned short size = 0;
            return VdPoll(&m_vd, &poll, &size);
        }

        // A VD that only the client has filled in (no glue in between).
        VD* LinkedVd()
        {
            // Open leaves this field to the glue, which gets the link from the open record. Calls
            // that bypass the glue need it set here, or the core could not reach the winstation.
            m_vd.pWdLink = &m_link;
            return &m_vd;
        }

        // Handed out as a reference because the core writes to it: a test reads the channel mask
        // here after the open.
        VDOPEN& OpenRecord() { return m_open; }

    private:
        // Has to stay above both WDxQUERYINFORMATION and WDxSETINFORMATION, which the constructor
        // uses as indexes into the table.
        static constexpr std::uint16_t c_procedureCount = 8;

        // Takes the request for an open-channel query without checking its kind. The channel
        // number is filled in even when the status refuses, so the core has to go by the status.
        static int Query(void* pContext, void* pRequest, unsigned short* pSize)
        {
            TinyWinstation& self = *static_cast<TinyWinstation*>(pContext);
            auto* pQuery = static_cast<WDQUERYINFORMATION*>(pRequest);
            static_cast<OPENVIRTUALCHANNEL*>(pQuery->pWdInformation)->Channel = self.m_channel;
            return self.m_openStatus;
        }

        // Fills in the client's half of the hook first and copies the whole record afterwards, so
        // m_hook holds the core's procedure and data as well as the client's answers. The write
        // procedure is left as the core sent it, which is what the missing-procedure death test
        // relies on.
        static int Set(void* pContext, void* pRequest, unsigned short* pSize)
        {
            TinyWinstation& self = *static_cast<TinyWinstation*>(pContext);
            ++self.m_hookRequests;
            auto* pHook = static_cast<VDWRITEHOOK*>(static_cast<WDSETINFORMATION*>(pRequest)->pWdInformation);
            pHook->pWdData = &self;
            pHook->MaximumWriteSize = self.m_maxWriteSize;
            self.m_hook = *pHook;
            return self.m_hookStatus;
        }

        PWDPROCEDURE m_procedures[c_procedureCount] = {};
        WD_LINK m_link{};
        VD m_vd{};
        VDOPEN m_open{};
        VDWRITEHOOK m_hook{};
    };

    // Gives each test its own winstation. The release in TearDown also runs when a test opened
    // nothing or has already released the core, so it has to be harmless without one.
    class DriverCoreInternalsTest : public testing::Test
    {
    protected:
        // Before the winstation goes: the core points into it.
        void TearDown() override { ReleaseQmVirtualDriver(); }

        TinyWinstation m_ws;
    };

    using DriverCoreInternalsDeathTest = DriverCoreInternalsTest;

    // Keeps the order and any duplicates, so a caller can check both the text and the number of
    // matching records without being disturbed by unrelated ones. The result is empty when nothing
    // matches.
    std::vector<std::string> RecordsWithText(const std::vector<std::string>& records, const std::string& part)
    {
        std::vector<std::string> res;
        for (const auto& record : records)
        {
            if (record.find(part) != std::string::npos)
                res.push_back(record);
        }
        return res;
    }

    TEST_F(DriverCoreInternalsDeathTest, BrokenAccessorCallsAreFatal)
    {
        struct Case
        {
            const char* name;
            std::function<void()> call;
            const char* fatal;
        };
        // The lambdas below hold this, the size and the log by reference, so all three have to be
        // declared before the table and outlive it.
        VDOPEN& open = m_ws.OpenRecord();
        unsigned short size = 0;
        LogTestRoot log;
        const std::vector<Case> cases = {
            {"initiate without VD", [&] { InitiateQmVirtualChannelDriver(nullptr, &open, &size); }, "pVd && pSize"},
            {"initiate without size", [&] { InitiateQmVirtualChannelDriver(m_ws.LinkedVd(), &open, nullptr); },
             "pVd && pSize"},
            {"create without VD", [&] { CreateDriverCore(log.R(), nullptr, &open, &size); }, "pVd && pSize"},
            {"create without size", [&] { CreateDriverCore(log.R(), m_ws.LinkedVd(), &open, nullptr); },
             "pVd && pSize"},
            {"second core",
             [&] {
                 // The first open succeeds and the second meets the existing core. Both happen in
                 // the death test's child, so the parent still has no core when the next case asks
                 // for one.
                 m_ws.Open();
                 m_ws.Open();
             },
             "!g_core"},
            {"core asked for without one", [] { GetQmVirtualChannelDriver(); }, "g_core"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // The expected text is the failed condition itself, so a crash for some other reason
            // does not pass.
            EXPECT_DEATH(c.call(), FatalText(c.fatal));
        }
    }

    TEST_F(DriverCoreInternalsDeathTest, WinstationCallBeforeInitIsFatal)
    {
        // Only a core that skipped Init has no VD; the platform's core never does.
        class CoreWithoutInit : public DriverCoreBase
        {
        public:
            using DriverCoreBase::DriverCoreBase;
            // Neither override takes part: the test calls only VdCallWd, which has to stop at the
            // missing VD.
            int OnPoll(VD*, DLLPOLL*, unsigned short*) override { return CLIENT_STATUS_NO_DATA; }

        protected:
            VdiCommon::SendDataRes SendPacketImpl(const DataPack&) override { return VdiCommon::SendDataRes::Failed; }
        };
        LogTestRoot log;
        CoreWithoutInit core(log.R());
        unsigned short size = 0;
        // The null request is not what is being tested: the matched condition is the one on the
        // VD.
        EXPECT_DEATH(core.VdCallWd(WDxQUERYINFORMATION, nullptr, &size), FatalText("m_params.m_pVd"));
    }

    TEST_F(DriverCoreInternalsDeathTest, WriteWithoutTheHooksWriteProcedureIsFatal)
    {
        ASSERT_EQ(m_ws.Open(), CLIENT_STATUS_SUCCESS);
        const std::uint8_t byte = 1;
        // Ok says only that the packet was taken. The missing write procedure does not matter
        // until polling gets round to writing, which the 101 polls below bring about.
        ASSERT_EQ(GetQmVirtualChannelDriver().SendPacket(DataPack{&byte, 1}), VdiCommon::SendDataRes::Ok);
        // Past the process's warm-up polls the packet is written.
        EXPECT_DEATH(
            {
                for (int i = 0; i <= 100; ++i)
                    m_ws.Poll();
            },
            FatalText("m_params.m_pQueueVirtualWriteProc"));
    }

    TEST_F(DriverCoreInternalsTest, ToStringShowsChannelAndWriteSize)
    {
        m_ws.m_channel = 5;
        m_ws.m_maxWriteSize = 1400;
        LogTestRoot log;
        unsigned short size = 0;
        // CreateDriverCore hands the core to the caller, who has to delete it; the unique_ptr does
        // so while the winstation and the log still exist.
        std::unique_ptr<DriverCoreBase> core(CreateDriverCore(log.R(), m_ws.LinkedVd(), &m_ws.OpenRecord(), &size));

        const std::wstring text = L"DriverParameters:\nChannel id: 5\nMax data size: 1400\n";
        EXPECT_EQ(core->ToString(), text);
        // Contains allows other Info records beside this one. The log holds UTF-8, hence the
        // conversion of the wide text.
        EXPECT_THAT(log.TakeTexts("Info"), testing::Contains(Utils::WstringToUtf8(text)));
    }

    TEST_F(DriverCoreInternalsTest, RefusalThrowsInitializationExceptionWithTheClientsStatus)
    {
        struct Case
        {
            const char* name;
            int openStatus;
            int hookStatus;
            int expected;
        };
        // The two refusals use different numbers, and the other step succeeds in each case, so the
        // value in the exception shows whose status was passed on.
        const Case cases[] = {
            {"open refused", 9, CLIENT_STATUS_SUCCESS, 9},
            {"hook refused", CLIENT_STATUS_SUCCESS, 12, 12},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Both statuses are set on each pass, since the winstation is shared and the first
            // case's refusal would otherwise stop the second case before its hook request.
            m_ws.m_openStatus = c.openStatus;
            m_ws.m_hookStatus = c.hookStatus;
            LogTestRoot log;
            unsigned short size = 0;
            try
            {
                // The delete is reached only if no exception comes, and then keeps the failing
                // test from leaking the core.
                delete CreateDriverCore(log.R(), m_ws.LinkedVd(), &m_ws.OpenRecord(), &size);
                ADD_FAILURE() << "no exception";
            }
            catch (const DriverCoreBase::InitializationException& e)
            {
                EXPECT_EQ(e.Message(), L"InitializationException");
                EXPECT_EQ(e.Value(), c.expected);
            }
        }
    }

    // The client's channel numbers index a 32-bit mask.
    TEST_F(DriverCoreInternalsTest, ChannelNumberOutsideTheMaskFailsTheOpen)
    {
        struct Case
        {
            std::uint16_t channel;
            int status;
            std::uint32_t mask;
        };
        // Channel 31 is the last that fits: 1 shifted left by 31 gives 0x80000000. Channel 32 is
        // the first outside, 33 would look like channel 1 if the shift wrapped at 32, and 0xFFFF
        // is the largest the field can hold.
        const Case cases[] = {
            {31, CLIENT_STATUS_SUCCESS, 0x80000000u},
            {32, CLIENT_ERROR_BAD_CHANNEL_NUMBER, 0},
            {33, CLIENT_ERROR_BAD_CHANNEL_NUMBER, 0},
            {0xFFFF, CLIENT_ERROR_BAD_CHANNEL_NUMBER, 0},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.channel);
            // A new winstation on each pass starts with a zero mask and no hook requests, so the
            // zeros expected of a refused channel cannot be affected by the pass before.
            TinyWinstation ws;
            ws.m_channel = c.channel;
            InstanceCollector records;

            EXPECT_EQ(ws.Open(), c.status);

            EXPECT_EQ(ws.OpenRecord().ChannelMask, c.mask);
            EXPECT_EQ(QmVirtualChannelDriverIsValid(), c.status == CLIENT_STATUS_SUCCESS);
            if (c.status != CLIENT_STATUS_SUCCESS)
            {
                // The number has to be checked before the hook is requested; otherwise the client
                // would hold a receive procedure for a channel that never opened.
                EXPECT_EQ(ws.m_hookRequests, 0);
                EXPECT_THAT(records.Take("R.DriverCoreBase"),
                            testing::ElementsAre("Error: Could not open 'QmSpVCh' channel, rc: 1017"));
            }
            // Has to come before the end of the pass, where the winstation that the core points
            // into is destroyed. A core left over would also make the next open fatal.
            ReleaseQmVirtualDriver();
        }
    }

    // Subscribers copy what they get: they must never be handed null, nor a
    // length beyond what the client gave.
    TEST_F(DriverCoreInternalsTest, ReceivedPacketsReachSubscribersAsExactlyTheClientsBytes)
    {
        struct Case
        {
            const char* name;
            bool withBytes;
            unsigned short length;
            bool delivered;
        };
        // Length 0 is valid with or without a block and arrives as an empty packet; only a length
        // with no block behind it is dropped.
        const Case cases[] = {
            {"bytes", true, 5, true},
            {"empty, with a block", true, 0, true},
            {"empty, without a block", false, 0, true},
            {"length without a block", false, 7, false},
        };
        ASSERT_EQ(m_ws.Open(), CLIENT_STATUS_SUCCESS);
        m_ws.MarkVd();
        std::vector<std::vector<std::uint8_t>> received;
        // The handle holds the subscription and has to live through the loop; resetting or
        // destroying it ends the delivery.
        const Utils::NotificationHandle subscription =
            GetQmVirtualChannelDriver().SubscribeOnReceivePacket([&received](DataPack pack) {
                // A failed ASSERT leaves only this lambda, not the test. Nothing is then added to
                // received, so the comparison below fails as well.
                ASSERT_NE(pack.data, nullptr);
                const auto* pBytes = static_cast<const std::uint8_t*>(pack.data);
                received.emplace_back(pBytes, pBytes + pack.size);
            });

        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            received.clear();
            InstanceCollector records;
            // Exactly the length on the heap, so that reading past it is caught.
            std::unique_ptr<unsigned char[]> bytes(c.withBytes ? new unsigned char[c.length] : nullptr);
            // The check on bytes is for the case of length 7 without a block, where there is
            // nothing to write to.
            for (unsigned i = 0; i < c.length && bytes; ++i)
                bytes[i] = static_cast<unsigned char>(i + 1);

            // The client gets success for the dropped packet too; the drop shows only in the log
            // and in the subscriber's silence.
            EXPECT_EQ(m_ws.Deliver(bytes.get(), c.length), CLIENT_STATUS_SUCCESS);

            if (c.delivered)
            {
                std::vector<std::uint8_t> expected;
                for (unsigned i = 0; i < c.length; ++i)
                    expected.push_back(static_cast<std::uint8_t>(i + 1));
                // Requires exactly one packet: {1, 2, 3, 4, 5} for length 5, and one empty packet
                // for length 0, which differs from no delivery at all.
                EXPECT_THAT(received, testing::ElementsAre(expected));
                EXPECT_THAT(RecordsWithText(records.Take("R"), "ICADataArrival"), testing::IsEmpty());
            }
            else
            {
                EXPECT_THAT(received, testing::IsEmpty());
                EXPECT_THAT(RecordsWithText(records.Take("R"), "ICADataArrival"),
                            testing::ElementsAre("Warning: ICADataArrival, null data with length 7"));
            }
        }
    }

    TEST_F(DriverCoreInternalsTest, SubscribersHearEachPacketInSubscriptionOrder)
    {
        ASSERT_EQ(m_ws.Open(), CLIENT_STATUS_SUCCESS);
        m_ws.MarkVd();
        std::vector<std::string> heard;
        auto subscribe = [&heard](const std::string& name) {
            // The name is captured by value because the parameter is gone once subscribe returns,
            // while the callback runs later; heard outlives the handles and can be a reference.
            return GetQmVirtualChannelDriver().SubscribeOnReceivePacket([&heard, name](DataPack pack) {
                heard.push_back(name + ":" + std::to_string(static_cast<const std::uint8_t*>(pack.data)[0]));
            });
        };
        Utils::NotificationHandle first = subscribe("first");
        Utils::NotificationHandle second = subscribe("second");
        Utils::NotificationHandle third = subscribe("third");
        unsigned char packet[1] = {7};
        m_ws.Deliver(packet, 1);
        // Takes out the middle subscriber, so 7 reaches all three and 8 only the first and third,
        // still in their old order.
        second.reset();
        packet[0] = 8;
        m_ws.Deliver(packet, 1);

        EXPECT_THAT(heard, testing::ElementsAre("first:7", "second:7", "third:7", "first:8", "third:8"));
    }

    // The receive procedure is called by the client, whose code cannot pass
    // an exception on: a subscriber that throws costs that packet only.
    TEST_F(DriverCoreInternalsTest, SubscriberThatThrowsDropsThePacketWithoutReachingTheClient)
    {
        ASSERT_EQ(m_ws.Open(), CLIENT_STATUS_SUCCESS);
        m_ws.MarkVd();
        std::vector<int> heard;
        const Utils::NotificationHandle subscription =
            GetQmVirtualChannelDriver().SubscribeOnReceivePacket([&heard](DataPack pack) {
                const int first = static_cast<const std::uint8_t*>(pack.data)[0];
                // Byte 1 throws a standard exception and byte 2 a plain int, so a handler for
                // std::exception alone would let the second one through to the client.
                if (first == 1)
                    throw std::runtime_error("no room");
                if (first == 2)
                    throw 2;
                heard.push_back(first);
            });
        InstanceCollector records;
        // Each throwing packet is followed by a good one: 3 and 4 arriving shows that the
        // subscription survives both kinds of exception.
        for (unsigned char first : {1, 3, 2, 4})
        {
            unsigned char packet[2] = {first, 0};
            EXPECT_EQ(m_ws.Deliver(packet, 2), CLIENT_STATUS_SUCCESS);
        }
        EXPECT_THAT(heard, testing::ElementsAre(3, 4));
        EXPECT_THAT(RecordsWithText(records.Take("R"), "ICADataArrival"),
                    testing::ElementsAre("Warning: ICADataArrival, packet of 2 bytes dropped: no room",
                                         "Warning: ICADataArrival, packet of 2 bytes dropped: unknown exception"));
    }

    // The kept objects (the bridge thread among them) may still send and
    // receive while they stop: they go first, last added first.
    TEST_F(DriverCoreInternalsTest, CloseStopsKeptObjectsLastAddedFirstWhileTheChannelStillWorks)
    {
        ASSERT_EQ(m_ws.Open(), CLIENT_STATUS_SUCCESS);
        m_ws.MarkVd();
        std::vector<std::string> events;
        const Utils::NotificationHandle subscription = GetQmVirtualChannelDriver().SubscribeOnReceivePacket(
            [&events](DataPack) { events.push_back("received"); });

        // Uses the channel in both directions from its destructor, so the events show whether the
        // core was still whole at that moment.
        class Kept : public Utils::IVirtualDestroy
        {
        public:
            Kept(std::string name, std::vector<std::string>& events, TinyWinstation& ws)
                : m_name(std::move(name)), m_events(events), m_ws(ws)
            {
            }
            ~Kept() override
            {
                m_events.push_back(m_name);
                const std::uint8_t byte = 1;
                // GetQmVirtualChannelDriver is fatal without a core, so the release has to destroy
                // the kept objects before it clears the global one.
                m_events.push_back(GetQmVirtualChannelDriver().SendPacket(DataPack{&byte, 1}).ToString());
                unsigned char packet[1] = {2};
                m_ws.Deliver(packet, 1);
            }

        private:
            std::string m_name;
            std::vector<std::string>& m_events;
            TinyWinstation& m_ws;
        };
        GetQmVirtualChannelDriver().AddClientObject(std::make_unique<Kept>("first", events, m_ws));
        GetQmVirtualChannelDriver().AddClientObject(std::make_unique<Kept>("second", events, m_ws));

        ReleaseQmVirtualDriver();

        // Each kept object leaves three events: its name, the result of its send, and the packet
        // it delivered, heard by a subscription that is still in force.
        EXPECT_THAT(events, testing::ElementsAre("second", "Ok", "received", "first", "Ok", "received"));
        EXPECT_FALSE(QmVirtualChannelDriverIsValid());
        // The hook stays with the client; what it still delivers meets no core.
        InstanceCollector records;
        unsigned char late[1] = {3};
        EXPECT_EQ(m_ws.Deliver(late, 1), CLIENT_STATUS_SUCCESS);
        // Still the six events from the close: the late packet reached no subscriber, although its
        // handle is alive until the end of the test.
        EXPECT_THAT(events, testing::SizeIs(6));
        EXPECT_THAT(RecordsWithText(records.Take("R"), "ICADataArrival"),
                    testing::ElementsAre("Warning: ICADataArrival, DriverCore isn't initialized"));
    }

    // A client that keeps polling a closed driver gets one record, not one a poll.
    TEST(DriverCorePollTest, PollWithoutCoreAnswersNotOpenAndSaysSoOnce)
    {
        // Runs in a child so that neither the raised log level nor the used-up trace-once record
        // reaches other tests. The exit code carries the verdict: 0 only if all three polls were
        // refused and exactly one record was written.
        EXPECT_EXIT(
            {
                InstanceCollector records;
                // Trace-once records are off by default.
                QmLogV2::RootNode().SetLevel(~QmLogV2::LogLevelMask{0}, true);
                VD vd{};
                DLLPOLL poll{};
                unsigned short size = 0;
                bool allRefused = true;
                for (int i = 0; i < 3; ++i)
                    allRefused = allRefused && (QmVirtChannelDriverPoll(&vd, &poll, &size) == CLIENT_ERROR_DRIVER_NOT_OPEN);
                const auto said = RecordsWithText(records.Take("R", true), "QmVirtChannelDriverPoll: driver is null.");
                std::exit((allRefused && said.size() == 1) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST(VdGlueCallWdTest, WinstationCallNeedsAProcedure)
    {
        struct Call
        {
            void* context = nullptr;
            void* request = nullptr;
            unsigned short* size = nullptr;
        };
        // Static because the procedure is a plain function pointer: a lambda converts to one only
        // if it captures nothing.
        static Call s_call;
        const PWDPROCEDURE answer = [](void* pContext, void* pRequest, unsigned short* pSize) {
            s_call = Call{pContext, pRequest, pSize};
            return 42;
        };
        PWDPROCEDURE procedures[3] = {answer, nullptr, answer};
        int context = 0;
        WD_LINK link{&context, procedures, 3};
        // Claims three entries without having a table, so a check of the count alone would let
        // index 0 through to a null pointer.
        WD_LINK noTable{&context, nullptr, 3};

        struct Case
        {
            const char* name;
            WD_LINK* link;
            bool withVd;
            unsigned short index;
            int expected;
        };
        // With three entries, index 2 is the last valid one and index 3 the first past the end;
        // index 1 lies inside the table but is empty.
        const Case cases[] = {
            {"no VD", &link, false, 0, CLIENT_ERROR_NO_WD_PROCEDURE},
            {"no link", nullptr, true, 0, CLIENT_ERROR_NO_WD_PROCEDURE},
            {"no table", &noTable, true, 0, CLIENT_ERROR_NO_WD_PROCEDURE},
            {"empty entry", &link, true, 1, CLIENT_ERROR_NO_WD_PROCEDURE},
            {"past the table", &link, true, 3, CLIENT_ERROR_NO_WD_PROCEDURE},
            {"last entry", &link, true, 2, 42},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Cleared on each pass, so a pointer seen afterwards can only come from this case's
            // call.
            s_call = Call{};
            VD vd{};
            vd.pWdLink = c.link;
            char request = 0;
            unsigned short size = 1;

            EXPECT_EQ(VdCallWd(c.withVd ? &vd : nullptr, c.index, &request, &size), c.expected);

            // 42 is what the answering procedure returns, so it marks the case that should get
            // through. There the link's context and the caller's request and size have to arrive
            // as the same pointers; in the refused cases all three stay null.
            const bool called = c.expected == 42;
            EXPECT_EQ(s_call.context, called ? &context : nullptr);
            EXPECT_EQ(s_call.request, called ? &request : nullptr);
            EXPECT_EQ(s_call.size, called ? &size : nullptr);
        }
    }
}
