#pragma once

// Puts a test's network events in a chosen order: the owner's message thread
// is held (TestSupport::HoldMsgThread) while the peer writes, until the
// network thread has read the bytes and handed them to the owner's queue;
// released, the owner then meets everything at once, in the order the
// network thread queued it.

#include <sys/ioctl.h>

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "QmNet/NetTestSupport.h"
#include "QmNet/NetThread.h"
#include "Support/Gate.h"

namespace NetHandOver
{
    // Bytes a socket has not yet had acknowledged by its peer.
    inline int Unacknowledged(int fd)
    {
        int n = 0;
        return ::ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
    }

    // Everything peerFd wrote has arrived and been read out of ownFd.
    inline bool WaitRead(int peerFd, int ownFd)
    {
        return RawNet::WaitUntil([&]() { return Unacknowledged(peerFd) == 0 && RawNet::Pending(ownFd) == 0; });
    }

    // Returns once the network thread has handed to its owners what it had
    // read so far: it posts to the owner from the read's completion, and a
    // handler posted by a handler runs behind the completions that were
    // ready before the first was posted.
    inline bool WaitHandedOver()
    {
        auto handedOver = std::make_shared<Gate>();
        boost::asio::io_context& io = (*QmNet::NetThread::Instance()).GetIoService();
        boost::asio::post(io, [&io, handedOver]() { boost::asio::post(io, [handedOver]() { handedOver->Open(); }); });
        return handedOver->WaitOpen();
    }
}
