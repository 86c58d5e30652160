#include "Citrix/Client/CitrixClientToMbc.h"

#include "Citrix/Client/CitrixClient.h"
#include "VdiCommon/MbcAdapter.h"

namespace Citrix
{
    namespace Client
    {
        std::unique_ptr<MediaBridgeControl::IMbcTransp> CreateTransport(iCore::MsgThread& thread, QmLogV2::Log& log,
                                                                        MediaBridgeControl::IMbcTranspEvents& events)
        {
            const VdiCommon::TranspCreationFunc createLowLevel = [](const VdiCommon::LlEnvToCreate& env) {
                return CreateLowLevelTransport(env.thread, env.log, env.events);
            };
            const VdiCommon::MbcAdapterEnv env{thread, log, false, events, createLowLevel, boost::none, false};
            return VdiCommon::CreateTransport(env);
        }
    }
}

namespace MediaBridgeControl
{
    std::unique_ptr<IMbcTransp> CreateClientMbcTransport(const MbcTranspCtorParams& params)
    {
        return Citrix::Client::CreateTransport(params.thread, params.log, params.events);
    }
}
