#pragma once

// The control client: the media side's end of the control protocol. Its user
// (a media engine) gets every request the peer sends as a call of its events
// interface and sends responses and events through IMbcClient.
//
//     auto client = CreateClient(log, events, &arg); // on a message thread
//     // events.OnStateChanged(): client->GetState() tells what changed
//     client->SendMicTracking(7);
//
// The client keeps a protocol object exactly while its transport reports
// Connected; a send without one is dropped with an error record, data without
// one with a warning. It has no timers, no queue and no reconnection: the
// transport reconnects or not. Bad bytes from the peer (a header CRC
// mismatch or an oversized payload, a packet that fails its checks or does
// not decode) are logged as an error; the client drops its protocol object
// with the partial packet and asks the transport to disconnect with a
// restart: the channel transport reconnects, the TCP and shared-memory
// transports end the link (their peer sees it end, and the user hears the
// state) and whoever owns the link builds it again. The next Connected starts
// a fresh protocol object. A sound packet whose command number the client
// does not know (a newer peer's) is not bad bytes: it is dropped with the
// warning "Unhandled packet: <packet>" and the link goes on. Exceptions of
// the user's handlers pass through to the transport.
//
// Threads: everything happens on the message thread that called the factory;
// the user calls IMbcClient there too. A transport event on another thread is
// fatal ("false && \"Not in thread context\"").

#include <functional>
#include <memory>

#include "MediaBridgeControl/DataTypes.h"
#include "MediaBridgeControl/MbcTransport.h"
#include "Utils/Base/BasicInterface.h"

namespace QmLogV2
{
    class Log;
}

namespace MediaBridgeControl
{
    class IMbcClient : public Utils::IBasicInterface
    {
    public:
        // The transport's state; FatalError "Transport is null" without one.
        virtual MbcTranspState GetState() const = 0;
        // Disconnect(false) on the transport; the protocol object goes when
        // the transport reports the new state.
        virtual void StopTransport() = 0;
        virtual void SendError(const Error& error) = 0;
        virtual void SendClientInfo(const ClientInfo& info) = 0;
        virtual void SendEvent(const ClientEvent& event) = 0;
        virtual void SendAudioDeviceListUpdate(const AudioDeviceListUpdate& update) = 0;
        virtual void SendPlatformDevLevelChaned(const DevVolume& volume) = 0;
        virtual void SendMicTracking(int level) = 0;
    };

    // Implemented by the user; it outlives the client. One handler per
    // request type, in the order of RequestList.
    class IMbcClientEvents : public Utils::IBasicInterface
    {
    public:
        virtual void OnStateChanged() = 0;
        virtual void OnStreamStartData(const StreamStartData& data) = 0;
        virtual void OnStreamStopData(const StreamStopData& data) = 0;
        virtual void OnGlobalState(const GlobalState& data) = 0;
        virtual void OnDtmfData(const DtmfData& data) = 0;
        virtual void OnDtmfPlayer(const DtmfPlayer& data) = 0;
        virtual void OnDtmfDetector(const DtmfDetector& data) = 0;
        virtual void OnSetAudioDeviceRequest(const SetAudioDeviceRequest& data) = 0;
        virtual void OnSetSpkDigitalLevel(const SetSpkDigitalLevel& data) = 0;
        virtual void OnSetMicDigitalLevel(const SetMicDigitalLevel& data) = 0;
        virtual void OnDevVolume(const DevVolume& data) = 0;
        virtual void OnMicLevelTrackingEnable(const MicLevelTrackingEnable& data) = 0;
        virtual void OnAgcCtrl(const AgcCtrl& data) = 0;
        virtual void OnTestAudioDev(const TestAudioDev& data) = 0;
        virtual void OnSpkMp3Binary(const SpkMp3Binary& data) = 0;
    };

    using MbcTranspFactory = std::function<std::unique_ptr<IMbcTransp>(const MbcTranspCtorParams&)>;

    // Never empty, also without a transport (the user then hears
    // OnStateChanged once, after the return). arg may be null (NoneArg).
    // The transport comes from CreateClientMbcTransport, which needs the
    // plug-in's driver core in the process; defined beside it.
    std::unique_ptr<IMbcClient> CreateClient(QmLogV2::Log& log, IMbcClientEvents& events,
                                             const ClientMbcTranspArg* arg);

    // The same client over a transport that factory makes (it may return none).
    std::unique_ptr<IMbcClient> CreateClient(QmLogV2::Log& log, IMbcClientEvents& events,
                                             const ClientMbcTranspArg* arg, const MbcTranspFactory& factory);
}
