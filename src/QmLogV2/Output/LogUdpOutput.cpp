#include "QmLogV2/Output/LogUdpOutput.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <boost/bind/bind.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Exception.h"
#include "Platform/Mutex.h"
#include "Platform/Thread.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogRoot.h"
#include "QmLogV2/StringToWString.h"
#include "QmLogV2/Tag.h"
#include "QmNet/UdpSocket.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadFn.h"
#include "iCore/ThreadRunnerFunc.h"

namespace QmLogV2
{
    namespace
    {
        const char* const c_piecesMark = "[...]";
        const wchar_t* const c_errorFormat = L"UDP device error '{}'";
    }

    // What the device and its Body share. The Body lives on the UDP thread
    // and dies before this (the device joins that thread first).
    struct LogUdpOutput::State
    {
        State(const std::string& target, LogRoot& root) : m_target(target), m_root(root) {}

        const std::string m_target;
        LogRoot& m_root;
        // Relaxed: each flag stands alone; the texts they gate need no ordering.
        std::atomic<bool> m_enabled{true};
        std::atomic<bool> m_blocked{false};
    };

    // Lives on the UDP thread, owned by it; all socket work happens here.
    class LogUdpOutput::Body : public iCore::MsgObject, public QmNet::IUdpSocketToUser
    {
    public:
        Body(iCore::MsgThread& thread, State& state, const QmNet::HostAddr& target)
            : iCore::MsgObject(thread, OwnedByThread), m_state(state), m_target(target)
        {
            m_socket = std::make_unique<QmNet::UdpSocket>(thread, Utils::SafeRef<QmNet::IUdpSocketToUser>(this, this));
            // An IPv6 target needs an IPv6 socket.
            const QmNet::HostAddr local(target.IsV6Literal() ? QmNet::HostAddr::AnyV6 : QmNet::HostAddr::AnyV4, 0);
            if (!m_socket->Bind(local))
                Block(L"Can`t bind to port 0");
        }

        ~Body() override { m_socket.reset(); }

        // Any thread.
        void Write(const std::wstring& text) { PutFunctor(boost::bind(&Body::DoWrite, this, text)); }

        // On the UDP thread, before the network thread goes.
        void ReleaseSocket() { m_socket.reset(); }

        // Any thread.
        void Post(const std::function<void()>& fn) { PutFunctor(fn); }

    private:
        void DoWrite(const std::wstring& text)
        {
            if (!m_socket || m_state.m_blocked.load(std::memory_order_relaxed))
                return;
            for (const std::string& piece : Pieces(Utils::WstringToUtf8(text)))
                m_socket->SendData(Utils::ByteArray(piece), m_target);
        }

        void ReceiveData(boost::shared_ptr<QmNet::SocketData>) override {}

        void SocketErrorOccur(boost::shared_ptr<QmNet::SocketError> error) override { Block(error->errText); }

        // The first call blocks the device and reports text.
        void Block(const std::wstring& text)
        {
            if (!m_state.m_blocked.exchange(true, std::memory_order_relaxed))
                Report(text);
        }

        // Never waits for the root's mutex: its holder may be destroying the
        // device and joining this thread. A busy root gets the record on a
        // later turn of this thread's loop (a stop request ends the tries).
        void Report(const std::wstring& text)
        {
            std::unique_lock<Platform::MutexRecursive> lock(m_state.m_root.LogMutex(), std::try_to_lock);
            if (lock.owns_lock())
            {
                m_state.m_root.RootNode().Add(g_logError, c_errorFormat, text);
                return;
            }
            Platform::ThreadMinimalSleep();
            PutFunctor(boost::bind(&Body::Report, this, text));
        }

        State& m_state;
        const QmNet::HostAddr m_target;
        std::unique_ptr<QmNet::UdpSocket> m_socket; // null once released
    };

    LogUdpOutput::LogUdpOutput(const std::string& target, LogRoot& root)
        : m_state(std::make_unique<State>(target, root))
    {
        QmNet::HostAddr addr;
        std::string reason;
        if (!ParseTarget(target, addr, reason))
        {
            m_state->m_enabled.store(false, std::memory_order_relaxed);
            m_state->m_blocked.store(true, std::memory_order_relaxed);
            root.RootNode().Add(g_logError, c_errorFormat, StringToWString(target + ": " + reason));
            return;
        }
        iCore::ThreadRunnerFuncProfile profile;
        profile.m_stopMode = 0;
        profile.m_name = "log-udp-sock";
        profile.m_priority = Platform::Thread::LowPriority;
        profile.m_creationTimeoutMs = 0;
        profile.m_joinTimeoutMs = 0;
        profile.m_skipThreadChecks = false;
        State& state = *m_state;
        // m_body and m_thread are written on the UDP thread before the runner returns.
        m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile, [this, &state, addr](iCore::MsgThread& thread) {
            m_thread = &thread;
            m_body = new Body(thread, state, addr);
        });
        QmNet::NetThread::AddShutdownClient(this);
    }

    LogUdpOutput::~LogUdpOutput()
    {
        if (!m_runner)
            return;
        // Waits while a shutdown is telling this device to let go.
        QmNet::NetThread::RemoveShutdownClient(this);
        m_runner.reset();
    }

    void LogUdpOutput::Write(const std::wstring& text)
    {
        // Decided here, so that a text written while disabled is dropped
        // whatever SetEnabled does before the UDP thread gets to it.
        if (m_body != nullptr && m_state->m_enabled.load(std::memory_order_relaxed))
            m_body->Write(text);
    }

    std::wstring LogUdpOutput::Info() const
    {
        const bool enabled = m_runner && m_state->m_enabled.load(std::memory_order_relaxed);
        const bool blocked = m_state->m_blocked.load(std::memory_order_relaxed);
        return fmt::format(L"{} {} {}", StringToWString(m_state->m_target), enabled ? L"enabled" : L"disabled",
                           blocked ? L"blocked" : L"ok");
    }

    bool LogUdpOutput::SetEnabled(bool enabled)
    {
        return m_state->m_enabled.exchange(enabled, std::memory_order_relaxed);
    }

    void LogUdpOutput::PostToThreadForTest(const std::function<void()>& fn)
    {
        if (m_body != nullptr)
            m_body->Post(fn);
    }

    std::vector<std::string> LogUdpOutput::Pieces(const std::string& utf8)
    {
        std::vector<std::string> res;
        for (std::size_t pos = 0; pos < utf8.size(); pos += c_pieceBytes)
        {
            std::string piece = utf8.substr(pos, c_pieceBytes);
            if (pos + c_pieceBytes < utf8.size())
                piece += c_piecesMark;
            res.push_back(std::move(piece));
        }
        return res;
    }

    bool LogUdpOutput::ParseTarget(const std::string& target, QmNet::HostAddr& addr, std::string& reason)
    {
        const std::size_t colon = target.rfind(':');
        if (colon == std::string::npos)
        {
            reason = "no ':' before the port";
            return false;
        }
        std::string host = target.substr(0, colon);
        const std::string port = target.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty())
        {
            reason = "empty host";
            return false;
        }
        const bool decimal = !port.empty() && port.size() <= 5 &&
                             std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        const int value = decimal ? LexicalCast<int>(port) : 0;
        if (value < 1 || value > 65535)
        {
            reason = "the port is not a decimal number from 1 to 65535";
            return false;
        }
        try
        {
            addr = QmNet::HostAddr(host, value);
        }
        catch (const ESS::Exception& e)
        {
            reason = Utils::WstringToUtf8(e.Message());
            return false;
        }
        return true;
    }

    void LogUdpOutput::ReleaseSockets()
    {
        Body* const body = m_body;
        iCore::MsgThreadFnBlocked(*m_thread, [body]() { body->ReleaseSocket(); });
    }
}
