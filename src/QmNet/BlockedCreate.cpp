#include "QmNet/BlockedCreate.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "Utils/Threads/ThreadSyncEvent.h"

namespace QmNet
{
    void RunBlocked::Run(const boost::function<void()>& fn) const
    {
        ESS_ASSERT(!(*m_thread).InNetThread());
        // Bound to this thread and held until it waits: the signal cannot be lost.
        const auto done = boost::make_shared<Utils::ThreadSyncEvent>(true);
        boost::asio::post((*m_thread).GetIoService(), [done, fn]() {
            fn();
            Utils::ThreadSyncEvent::Ready(done);
        });
        done->Wait(Utils::ThreadSyncEvent::c_waitForever);
    }
}
