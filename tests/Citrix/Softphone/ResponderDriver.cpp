// A test driver library for the stand-in client: the real glue, driver core
// and channel-side control transport (the session transport as the client),
// with a control-protocol responder that answers with the stand-in media
// bridge's own rule (StandInAnswer.h). The plug-in relays these answers from
// the media bridge; here they come from the library itself.
//
// Its records go, one "Tag: text" line each, to the file named by the
// environment variable SONVALE_RESPONDER_LOG (nowhere without it), among them
// "request <hex>" with every payload as it arrived. The process-wide
// configuration comes from "config.ini" in SONVALE_RESPONDER_CONFIG_DIR (the
// working directory without it).

#include <cstdint>
#include <memory>
#include <string>

#include "Citrix/DriverSupport.h"
#include "Citrix/QmVirtChannel/DriverCore.h"
#include "Citrix/QmVirtChannel/VdGlue.h"
#include "Citrix/SessionTransportUser.h"
#include "ESS/Exception.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunnerFunc.h"
#include "Citrix/CoreDriverEntries.h"
#include "media-bridge/StandInAnswer.h"

namespace
{
    struct ResponderLogSetup
    {
        ResponderLogSetup() { DriverSupport::SetUpLogFile("SONVALE_RESPONDER_LOG"); }
    };

    const ResponderLogSetup g_responderLogSetup;

    // Lives on its own message thread, as the plug-in's bridge does.
    class Responder : public DriverSupport::SessionTransportUser
    {
    public:
        explicit Responder(iCore::MsgThread& thread) : SessionTransportUser(thread, "Responder") {}

    private:
        void OnStateChanged() override
        {
            // Each session is a new stream.
            if (m_transport->GetState().state != MediaBridgeControl::TranspState::Connected)
                m_proto.reset();
        }

        void OnRecvData(const Utils::ByteArray& data) override
        {
            m_log.Add(QmLogV2::g_info, "request {}", data.ToString());
            // The session transport reports Connected from a posted message,
            // but feeds what arrived with the session's answer at once: the
            // first requests can come before Connected.
            if (!m_proto)
                m_proto = std::make_unique<PlatformSim::StandInProto>(
                    true, m_log, [this](const Utils::ByteArray& bytes) { m_transport->SendData(bytes); },
                    [this](const MbProtocol::Packet& packet) { return OnPacket(packet); });
            try
            {
                m_proto->PutData(data);
            }
            catch (const ESS::Exception& e)
            {
                m_log.Add(QmLogV2::g_error, "protocol error {}", Utils::WstringToUtf8(e.Message()));
            }
        }

        bool OnPacket(const MbProtocol::Packet& packet)
        {
            PlatformSim::AnswerRequest(*m_proto, packet);
            return true;
        }

        std::unique_ptr<PlatformSim::StandInProto> m_proto; // of the current session
    };
}

extern "C" {

int DriverOpen(VD* pVd, VDOPEN* pOpen, unsigned short* pSize)
{
    using namespace Citrix::QmVirtChannel;
    const int status = DriverSupport::OpenMarkedCore(pVd, pOpen, pSize);
    if (status != CLIENT_STATUS_SUCCESS)
        return status;
    DriverSupport::InitProcessOnce("SONVALE_RESPONDER_CONFIG_DIR");
    GetQmVirtualChannelDriver().AddClientObject(std::make_unique<DriverSupport::ClientThread>(
        "Responder", [](iCore::MsgThread& thread) { new Responder(thread); }));
    return CLIENT_STATUS_SUCCESS;
}

int DriverClose(VD*, DLLCLOSE*, unsigned short*)
{
    Citrix::QmVirtChannel::ReleaseQmVirtualDriver();
    return CLIENT_STATUS_SUCCESS;
}

}  // extern "C"
