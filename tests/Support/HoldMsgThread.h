#pragma once

// Holds a message thread until a gate opens, so a test decides what the
// thread meets at once when it runs again (polls, queued events).

#include <memory>

#include "Support/Gate.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace TestSupport
{
    // Posts the hold and returns at once, also from the thread itself (the
    // hold then comes right behind what the running message has posted);
    // the gate returned opens once the thread is held. The gates are shared:
    // the held thread may still be leaving WaitOpen when the test is done
    // with it.
    inline std::shared_ptr<Gate> PostHold(iCore::MsgThread& thread, const std::shared_ptr<Gate>& release)
    {
        auto held = std::make_shared<Gate>();
        iCore::MsgThreadFn(thread, [held, release]() {
            held->Open();
            release->WaitOpen();
        });
        return held;
    }

    // Returns once the thread is held; false when it could not be held.
    inline bool HoldMsgThread(iCore::MsgThread& thread, const std::shared_ptr<Gate>& release)
    {
        return PostHold(thread, release)->WaitOpen();
    }
}
