#pragma once

// LogUdpOutput: the output device that sends every record text as UTF-8
// datagrams to one target "host:port". No header, no framing, no line end:
// each datagram carries at most 512 bytes of one record, followed by "[...]"
// when more of the same record follows; an empty text sends nothing.
//
// All socket work happens on the device's own message thread "log-udp-sock",
// in its Body, which owns a QmNet::UdpSocket (bound to port 0 of the any
// address of the target's family). Write only posts a copy of the text, so
// the writing thread never waits for the network.
//
// The target is checked before the thread starts: split at the last ':', an
// IPv6 literal may stand in brackets ("[::1]:514") or without them ("::1:514"),
// a decimal port 1..65535 and a non-empty host. A bad target starts no thread:
// the device is blocked from birth, drops every text, and reports once.
//
// Reports: the first socket error (and a bad target) gives one LogError record
// "UDP device error '<text>'" on the root node of the log root given at creation;
// the device is blocked from then on (SetEnabled changes nothing of that).
// The UDP thread never waits for the root's mutex (the device may be
// destroyed under it, joining the UDP thread): while the root is busy, the
// record waits on the UDP thread's queue.
//
// Network shutdown: the device is a QmNet::INetShutdownClient. When the network
// thread is shut down, the Body deletes its socket on its own thread while the
// shutdown waits, and drops every text from then on.
//
// Enabling: a text written while the device is disabled is dropped at once.
//
// Threads: Write is called by the root under its mutex; SetEnabled and Info
// from any thread (the flags are atomic); construction and destruction on one
// thread (the destructor stops and joins the UDP thread).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QmLogV2/IOutputDevice.h"
#include "QmNet/HostAddr.h"
#include "QmNet/NetThread.h"

namespace iCore
{
    class MsgThread;
    class ThreadRunnerFunc;
}

namespace QmLogV2
{
    class LogRoot;

    class LogUdpOutput : public IOutputDevice, private QmNet::INetShutdownClient
    {
    public:
        static constexpr std::size_t c_pieceBytes = 512;

        // target "host:port"; root receives the device's error records.
        LogUdpOutput(const std::string& target, LogRoot& root);
        ~LogUdpOutput() override;

        LogUdpOutput(const LogUdpOutput&) = delete;
        LogUdpOutput& operator=(const LogUdpOutput&) = delete;

        void Write(const std::wstring& text) override;
        // "<target> enabled|disabled ok|blocked"; a bad target reads "disabled blocked".
        std::wstring Info() const override;
        // Returns the previous value.
        bool SetEnabled(bool enabled);

        // Test seam: fn runs on the UDP thread after everything posted to it
        // before (the texts written so far among them); nothing happens
        // without a thread (a bad target).
        void PostToThreadForTest(const std::function<void()>& fn);

        // The datagrams of one record's UTF-8 text, in order.
        static std::vector<std::string> Pieces(const std::string& utf8);
        // False with a reason for a target that cannot work.
        static bool ParseTarget(const std::string& target, QmNet::HostAddr& addr, std::string& reason);

        class Body;

    private:
        struct State;

        void ReleaseSockets() override;

        std::unique_ptr<State> m_state;
        std::unique_ptr<iCore::ThreadRunnerFunc> m_runner; // none for a bad target
        Body* m_body = nullptr;                            // owned by the UDP thread
        iCore::MsgThread* m_thread = nullptr;              // the UDP thread
    };
}
