#pragma once

// Holds a message thread until a gate opens, so a test decides what the
// thread meets at once when it runs again (polls, queued events).

#include <memory>

#include "Support/Gate.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace TestSupport
{
    // Returns once the thread is held; false when it could not be held. The
    // gate is shared: the held thread may still be leaving WaitOpen when the
    // test is done with it.
    inline bool HoldMsgThread(iCore::MsgThread& thread, const std::shared_ptr<Gate>& release)
    {
        auto held = std::make_shared<Gate>();
        iCore::MsgThreadFn(thread, [held, release]() {
            held->Open();
            release->WaitOpen();
        });
        return held->WaitOpen();
    }
}
