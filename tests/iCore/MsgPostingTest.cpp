// What a message checks when it runs (its destination's signature) and how a
// callable posted with a delay below 1 ms runs (at once, without a timer).

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadServices.h"
#include "iCore/TimerTestSupport.h"
#include "iCore/TimerThread.h"

namespace
{
    using namespace iCore;
    using namespace TimerTest;

    // An object whose check signature the test can change, as a destroyed
    // object followed by a new one at the same address would.
    class Signed : public MsgObject
    {
    public:
        Signed(MsgThread& t, ThreadSafeLog& log) : MsgObject(t, OwnedByCreator), m_log(log) {}

        void SetSignature(int value) { m_checkSignature.AtomicStore(value, std::memory_order_release); }
        int Signature() const { return CurrentSignature(); }
        void Note(std::string s) { m_log.Add(s); }

        // A message made now, with the signature the object has now.
        MsgBase* MakeNote(const std::string& s) { return CreateMsg(this, &Signed::Note, s, true); }

    private:
        ThreadSafeLog& m_log;
    };

    struct SignatureCase
    {
        const char* name;
        bool recordZero;      // the message is made while the signature is 0
        bool changeAfterMake; // the signature changes after the message is made
        bool clone;           // what runs is a clone made after the change
        bool runs;            // false: the check stops the process
    };

    const SignatureCase c_signatureCases[] = {
        {"unchanged", false, false, false, true},
        {"recorded 0: no check", true, true, false, true},
        {"clone takes the signature at cloning time", false, true, true, true},
        {"changed after the message was made", false, true, false, false},
    };

    // Runs the case's message on a fresh thread; returns what the object logged.
    std::vector<std::string> RunSignatureCase(const SignatureCase& c)
    {
        ThreadSafeLog log;
        std::unique_ptr<MsgThread> t(NewThread("T"));
        Signed* o = nullptr;
        int own = 0;
        RunOn(*t, [&]() {
            o = new Signed(*t, log);
            own = o->Signature();
            if (c.recordZero)
                o->SetSignature(0);
            std::unique_ptr<MsgBase> msg(o->MakeNote("ran"));
            o->SetSignature(c.changeAfterMake ? own + 1 : own);
            if (o->Signature() == 0)
                o->SetSignature(1);
            if (c.clone)
                msg.reset(msg->Clone());
            o->PutMsgInQueue(msg.release());
        });
        // After the message has run.
        RunOn(*t, [&]() {
            o->SetSignature(own);
            delete o;
        });
        return log.Items();
    }

    TEST(MsgPostingTest, MessageRunsOnlyWhileItsDestinationCarriesTheRecordedSignature)
    {
        for (const SignatureCase& c : c_signatureCases)
        {
            if (c.runs)
            {
                EXPECT_EQ(RunSignatureCase(c), std::vector<std::string>{"ran"}) << c.name;
            }
            else
            {
                EXPECT_EXIT(RunSignatureCase(c), testing::KilledBySignal(SIGTERM),
                            FatalText("signature == m_checkSignature.Get()"))
                    << c.name;
            }
        }
    }

    // The default services, counting the delay timers they make.
    class CountingServices : public IMsgThreadServices
    {
    public:
        std::unique_ptr<ITimerThreadLink> AttachTimerThread(MsgThreadActivity& activity) override
        {
            return TimerThreadServices().AttachTimerThread(activity);
        }
        std::unique_ptr<IDelayTimer> CreateDelayTimer(MsgObject& owner) override
        {
            m_delayTimers.fetch_add(1, std::memory_order_relaxed);
            return TimerThreadServices().CreateDelayTimer(owner);
        }
        std::unique_ptr<IMsgTaskPool> CreateTaskPool(MsgThread& thread, int maxWorkers,
                                                     Platform::Thread::Priority priority) override
        {
            return TimerThreadServices().CreateTaskPool(thread, maxWorkers, priority);
        }

        std::atomic<int> m_delayTimers{0}; // relaxed: read on the same thread or after a round trip
    };

    class Poster : public MsgObject
    {
    public:
        Poster(MsgThread& t, ThreadSafeLog& log) : MsgObject(t, OwnedByCreator), m_log(log) {}
        void Note(const std::string& s) { m_log.Add(s); }

    private:
        ThreadSafeLog& m_log;
    };

    TEST(MsgPostingTest, CallableWithDelayBelowOneRunsAtOnceWithoutATimerAndDoesNotRepeat)
    {
        CountingServices services;
        SetMsgThreadServices(&services);
        {
            ThreadSafeLog log;
            std::unique_ptr<MsgThread> t(NewThread("T"));
            Poster* p = nullptr;
            RunOn(*t, [&]() {
                p = new Poster(*t, log);
                p->PutFunctor(boost::bind(&Poster::Note, p, std::string("zero")), 0, true);
                p->PutFunctor(boost::bind(&Poster::Note, p, std::string("negative")), -5, true);
                p->PutFunctor(boost::bind(&Poster::Note, p, std::string("plain")));
                log.Add("posting message ends");
            });
            // Two more round trips: a repeating call would have come again.
            RunOn(*t, []() {});
            RunOn(*t, []() {});
            EXPECT_EQ(log.Items(), (std::vector<std::string>{"posting message ends", "zero", "negative", "plain"}));
            EXPECT_EQ(services.m_delayTimers.load(std::memory_order_relaxed), 0);

            // The counter sees a real delayed call.
            RunOn(*t, [&]() { p->PutFunctor(boost::bind(&Poster::Note, p, std::string("delayed")), 1, false); });
            EXPECT_TRUE(WaitFor([&]() { return log.Items().size() == 5; }));
            EXPECT_EQ(services.m_delayTimers.load(std::memory_order_relaxed), 1);
            RunOn(*t, [&]() { delete p; });
        }
        SetMsgThreadServices(nullptr);
    }
}
