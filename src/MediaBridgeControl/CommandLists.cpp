/*
 * Fills the two command lists by adding record types in wire order; Packet looks up an incoming
 * command number in the list it is given.
 */
#include "MediaBridgeControl/CommandLists.h"

#include "MediaBridgeControl/DataTypes.h"

namespace MediaBridgeControl
{
    // Add is given no number, so the trailing comments must be kept in step by hand. Dropping
    // entry 4 would turn DtmfDetector from 5 into 4.
    RequestList::RequestList() : CommandList(true)
    {
        Add<StreamStartData>();        // 0
        Add<StreamStopData>();         // 1
        Add<GlobalState>();            // 2
        Add<DtmfData>();               // 3
        Add<DtmfPlayer>();             // 4
        Add<DtmfDetector>();           // 5
        Add<SetAudioDeviceRequest>();  // 6
        Add<SetSpkDigitalLevel>();     // 7
        Add<SetMicDigitalLevel>();     // 8
        Add<DevVolume>();              // 9
        Add<MicLevelTrackingEnable>(); // 10
        Add<AgcCtrl>();                // 11
        Add<TestAudioDev>();           // 12
        Add<SpkMp3Binary>();           // 13
    }

    // DevVolume is 4 here but 9 among the requests.
    RespList::RespList() : CommandList(false)
    {
        Add<Error>();                 // 0
        Add<ClientInfo>();            // 1
        Add<ClientEvent>();           // 2
        Add<AudioDeviceListUpdate>(); // 3
        Add<DevVolume>();             // 4
        Add<MicLevelTracking>();      // 5, non-traceable by its type
    }
}
