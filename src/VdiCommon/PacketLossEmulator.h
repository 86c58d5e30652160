#pragma once

// Fault injection on the session-transport adapter's receive path. Switched
// on by the raw key "MbcAdapterLoss" ("dropAfterSec = <int>; dropWholePack =
// <bool>"), it waits dropAfterSec seconds, then drops received blocks once:
// the block that ends the next pause of at least 400 ms, or, with
// dropWholePack, the burst that follows that block up to the next such pause.
// A tester then sees the session transport find the gap and recover.
//
// The key is read once, by the constructor. Present and well-formed, it gives
// the info record "enabled" on the child log "Dropper"; malformed (an item
// without "=", a repeated key, a missing option, a value that does not
// convert), it gives one warning naming the key and the emulator stays off.
// Sending is never affected.
//
// Threads: owned by the adapter and used on its thread only; no lock.
// Fatal: the Dropping state without the whole-burst mode ("m_dropWholePack").

#include <chrono>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "QmLogV2/Log.h"
#include "Utils/Memory/ByteArray.h"

namespace AppUtils
{
    class AppConfig;
}

namespace VdiCommon
{
    class PacketLossEmulator : boost::noncopyable
    {
    public:
        // The names show in the log.
        enum class State
        {
            WaitStartTime = 0,
            WaitSilence = 1,
            Dropping = 2,
            Completed = 3,
        };

        using Clock = std::chrono::steady_clock;
        // Tests step a clock of their own instead of sleeping.
        using NowFn = boost::function<Clock::time_point()>;

        // adapterLog gets the child "Dropper"; the configuration is read now.
        PacketLossEmulator(QmLogV2::Log& adapterLog, const AppUtils::AppConfig& config, const NowFn& now = &Clock::now);

        // True when the received block must go no further; always false when
        // the configuration did not ask for a delay above 0.
        bool DropPacket(const Utils::ByteArray& data);

    private:
        void ReadConfig(const AppUtils::AppConfig& config);
        bool DropPacketImpl(const Utils::ByteArray& data);

        const NowFn m_now;
        QmLogV2::Log m_log;
        int m_dropAfterSec = 0;
        bool m_dropWholePack = false;
        State m_state = State::WaitStartTime;
        Clock::time_point m_startTime;
        // Every received block counts, dropped or not.
        boost::optional<Clock::time_point> m_lastPacketTime;
        int m_droppedCount = 0;
    };
}
