#pragma once

// A channel side of the test's own for the relay. Include this in exactly one
// file of a program that links no channel transport: it defines
// MediaBridgeControl::CreateClientMbcTransport, the channel transport's
// factory, and the relay gets a ScriptedTransp "channel" whose state and
// incoming data the test sets (on the bridge thread, where it lives).
//
// ScriptedTransp puts what it is asked to do on the board: the bytes sent
// under its name, "<name> disconnect restart" / "<name> disconnect no
// restart", and "gone <name>" when destroyed.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "MediaBridgeControl/MbcTransport.h"
#include "Support/NoteBoard.h"
#include "Utils/Memory/ByteArray.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace ScriptedChannel
{
    inline Utils::ByteArray Bytes(const std::string& text)
    {
        return Utils::ByteArray(text.data(), text.size(), 0);
    }

    inline std::string Text(const Utils::ByteArray& data)
    {
        return data.IsEmpty() ? std::string() : Utils::ByteArrayToString(data);
    }

    class ScriptedTransp : public MediaBridgeControl::IMbcTransp
    {
    public:
        using TranspState = MediaBridgeControl::TranspState;

        ScriptedTransp(std::string name, TestSupport::NoteBoard& board, MediaBridgeControl::IMbcTranspEvents& events,
                       TranspState::EnumType state)
            : m_name(std::move(name)), m_board(board), m_events(events), m_state(state)
        {
        }
        ~ScriptedTransp() override { m_board.Note("gone " + m_name); }

        void SendData(const Utils::ByteArray& data) override { m_board.Received(m_name, Text(data)); }
        MediaBridgeControl::MbcTranspState GetState() const override { return MediaBridgeControl::MbcTranspState(m_state); }
        void Disconnect(bool restart) override
        {
            m_board.Note(m_name + " disconnect " + (restart ? "restart" : "no restart"));
        }

        // Tells the listener, as a transport does.
        void SetState(TranspState::EnumType state)
        {
            m_state = TranspState(state);
            m_events.OnStateChanged();
        }
        // Not yet: a real transport's event comes later, posted.
        void SetStateUntold(TranspState::EnumType state) { m_state = TranspState(state); }
        void Deliver(const std::string& bytes) { m_events.OnRecvData(Bytes(bytes)); }

    private:
        const std::string m_name;
        TestSupport::NoteBoard& m_board;
        MediaBridgeControl::IMbcTranspEvents& m_events;
        TranspState m_state;
    };

    // Set by the test before it starts a relay, cleared after the relay is gone.
    inline TestSupport::NoteBoard* g_board = nullptr;
    // The running relay's channel side and thread; release by the bridge thread, acquire by the test.
    inline std::atomic<ScriptedTransp*> g_channel{nullptr};
    inline std::atomic<iCore::MsgThread*> g_bridgeThread{nullptr};

    class Channel : public ScriptedTransp
    {
    public:
        explicit Channel(const MediaBridgeControl::MbcTranspCtorParams& params)
            : ScriptedTransp("channel", *g_board, params.events, TranspState::Disconnected)
        {
            g_bridgeThread.store(&params.thread, std::memory_order_release);
            g_channel.store(this, std::memory_order_release);
        }
        ~Channel() override { g_channel.store(nullptr, std::memory_order_release); }
    };

    // Runs fn on the running relay's thread and waits for it.
    inline void OnBridge(const std::function<void()>& fn)
    {
        iCore::MsgThread* pThread = g_bridgeThread.load(std::memory_order_acquire);
        ASSERT_NE(pThread, nullptr);
        ASSERT_TRUE(iCore::MsgThreadFnBlocked(*pThread, fn));
    }

    inline void ChannelState(MediaBridgeControl::TranspState::EnumType state)
    {
        OnBridge([state]() { g_channel.load(std::memory_order_acquire)->SetState(state); });
    }

    inline void FromChannel(const std::string& bytes)
    {
        OnBridge([&bytes]() { g_channel.load(std::memory_order_acquire)->Deliver(bytes); });
    }
}

namespace MediaBridgeControl
{
    std::unique_ptr<IMbcTransp> CreateClientMbcTransport(const MbcTranspCtorParams& params)
    {
        return std::make_unique<ScriptedChannel::Channel>(params);
    }
}
