#include "Citrix/Client/CitrixClientToMbc.h"

#include "Citrix/Client/CitrixClient.h"
#include "MediaBridgeControl/MbcClient.h"
#include "VdiCommon/MbcAdapter.h"

namespace Citrix
{
    namespace Client
    {
        namespace
        {
            std::unique_ptr<VdiCommon::ILowLevelTransport> CreateChannelTransport(const VdiCommon::LlEnvToCreate& env)
            {
                return CreateLowLevelTransport(env.thread, env.log, env.events);
            }
        }

        std::unique_ptr<MediaBridgeControl::IMbcTransp> CreateTransport(iCore::MsgThread& thread, QmLogV2::Log& log,
                                                                        MediaBridgeControl::IMbcTranspEvents& events)
        {
            // A function, not a capture-less lambda: GCC 12 takes the copy of a
            // lambda's unused functor bytes for a read of uninitialised memory.
            const VdiCommon::MbcAdapterEnv env{thread, log, false, events, &CreateChannelTransport, boost::none, false};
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

    // Here rather than beside the client: the control library does not depend on the channel's.
    std::unique_ptr<IMbcClient> CreateClient(QmLogV2::Log& log, IMbcClientEvents& events,
                                             const ClientMbcTranspArg* arg)
    {
        return CreateClient(log, events, arg, &CreateClientMbcTransport);
    }
}
