/*
 * Keeps a connection's state on the owner's thread and carries the network thread's events over to
 * it. Operations check the state and go to the implementation object; its events come back through
 * the private relays, which post them to the queue, and the On... handlers then check or move the
 * state and call the user. Each posted event remembers the generation it was queued under, and
 * Disconnect ends a connection by swapping the implementation object and raising that number.
 * SetUser must come before the first event that reaches the user.
 */
#include "QmNet/TcpSocketBase.h"

#include <boost/bind/bind.hpp>

#include "ESS/Assert.h"
#include "ESS/Exception.h"

namespace QmNet
{
    TcpSocketBase::MsgQueue::MsgQueue(iCore::MsgThread& thread) : iCore::MsgObject(thread, OwnedByCreator) {}

    void TcpSocketBase::MsgQueue::PutMsg(const boost::function<void()>& fn)
    {
        // Read when the event is posted, so an event queued under 7 is dropped if Disconnect has
        // made it 8 before the functor runs.
        const std::uint32_t generation = m_generation.load(std::memory_order_acquire);
        PutFunctor([this, generation, fn]() {
            // Relaxed is enough, because the functor runs on the thread that raises the number.
            if (m_generation.load(std::memory_order_relaxed) == generation)
                fn();
        });
    }

    void TcpSocketBase::MsgQueue::NextGeneration()
    {
        m_generation.fetch_add(1, std::memory_order_release);
    }

    TcpSocketBase::TcpSocketBase(iCore::MsgThread& thread, ConnectionState state)
        : m_state(state), m_queue(std::make_unique<MsgQueue>(thread))
    {
    }

    TcpSocketBase::~TcpSocketBase() = default;

    void TcpSocketBase::ConnectToHost(const HostAddr& addr)
    {
        // A pending attempt is given up and replaced; an established connection is not, and halts
        // at the assertion.
        if (m_state == stGoesConn)
            Disconnect();
        AssertState(stDisc);
        ChangeState(stGoesConn);
        GetImpl().ConnectToHost(addr);
    }

    void TcpSocketBase::SendData(const Utils::ByteArray& data)
    {
        AssertState(stConn);
        GetImpl().SendData(data);
    }

    HostAddr TcpSocketBase::LocalHostInf() const
    {
        AssertState(stConn);
        return GetImpl().LocalHostInf();
    }

    HostAddr TcpSocketBase::PeerHostInf() const
    {
        AssertState(stConn);
        return GetImpl().PeerHostInf();
    }

    bool TcpSocketBase::IsConnected() const
    {
        return m_state == stConn;
    }

    SocketId TcpSocketBase::Id() const
    {
        return this;
    }

    void TcpSocketBase::Disconnect()
    {
        if (m_state == stDisc)
            return;
        ChangeState(stDisc);
        ResetImpl();
        // After the old object is gone: everything it queued carries the old number.
        m_queue->NextGeneration();
    }

    // Leaves the state and the implementation object alone, so events posted afterwards still
    // arrive.
    void TcpSocketBase::CleanQueue()
    {
        m_queue->NextGeneration();
    }

    void TcpSocketBase::AssertState(ConnectionState expected) const
    {
        if (m_state == expected)
            return;
        ESS_HALT("Wrong state. Expected " + ResolveState(expected) + " Current " + ResolveState(m_state));
    }

    std::string TcpSocketBase::ResolveState(ConnectionState state)
    {
        switch (state)
        {
        case stDisc:
            return "stDisc";
        case stGoesConn:
            return "stGoesConn";
        case stConn:
            return "stConn";
        }
        throw ESS::NoReturnException(ESS_LOCATION);
    }

    // Keeps a bare address: the deriving class must hold the user alive for as long as events can
    // arrive.
    void TcpSocketBase::SetUser(ITcpSocketToUser& user)
    {
        m_pObserver = &user;
    }

    ITcpSocketToUser& TcpSocketBase::User()
    {
        ESS_ASSERT(m_pObserver != 0);
        return *m_pObserver;
    }

    void TcpSocketBase::ChangeState(ConnectionState state)
    {
        m_state = state;
    }

    void TcpSocketBase::Connected(const SocketIdBase* id)
    {
        m_queue->PutMsg(boost::bind(&TcpSocketBase::OnConnected, this, id));
    }

    void TcpSocketBase::AllDataSent(const SocketIdBase* id)
    {
        m_queue->PutMsg(boost::bind(&TcpSocketBase::OnAllDataSent, this, id));
    }

    void TcpSocketBase::ReceiveData(boost::shared_ptr<SocketData> data)
    {
        m_queue->PutMsg(boost::bind(&TcpSocketBase::OnReceiveData, this, data));
    }

    void TcpSocketBase::Error(boost::shared_ptr<SocketError> error)
    {
        m_queue->PutMsg(boost::bind(&TcpSocketBase::OnError, this, error));
    }

    void TcpSocketBase::OnConnected(const SocketIdBase* id)
    {
        AssertState(stGoesConn);
        // Before the user hears of it, so that SendData works from inside Connected.
        ChangeState(stConn);
        User().Connected(id);
    }

    void TcpSocketBase::OnAllDataSent(const SocketIdBase* id)
    {
        if (m_state == stConn)
            User().AllDataSent(id);
    }

    void TcpSocketBase::OnReceiveData(const boost::shared_ptr<SocketData>& data)
    {
        AssertState(stConn);
        User().ReceiveData(data);
    }

    void TcpSocketBase::OnError(const boost::shared_ptr<SocketError>& error)
    {
        if (m_state == stDisc)
            ESS_HALT("Wrong state. Current stDisc");
        // First the reset, then the report: the user finds stDisc and may call ConnectToHost from
        // inside Error.
        Disconnect();
        User().Error(error);
    }
}
