/*
 * Runs one message under a scope guard. DoProcessMsg marks it as current, tells the activity and
 * then the profiler, and calls ExecuteMsgWithHook, which lets the hooks judge a std::exception.
 * The Finisher closes these steps in its destructor, so a normal return and an escaping exception
 * share one exit path.
 */
#include "iCore/MsgProcessor.h"

#include <cstdlib>

#include "ESS/Assert.h"
#include "iCore/MsgBase.h"
#include "iCore/MsgThreadServices.h"

namespace iCore
{
    // Leaves processing the same way on return and on unwinding: the profiler
    // sees the end, a watchdog lets go of the message, then it is deleted with
    // the current message already cleared.
    class MsgProcessor::Finisher
    {
    public:
        explicit Finisher(MsgProcessor& processor) : m_processor(processor) {}

        ~Finisher()
        {
            MsgProcessor& p = m_processor;
            if (m_profiled)
                p.m_profiler->AfterMsg(p.m_holder);
            if (p.m_pActivity != nullptr)
                p.m_pActivity->MessageFinished();
            MsgBase* pMsg = p.m_current;
            p.m_current = nullptr;
            // With a profiler set, reset drops only this reference, so a copy kept by the profiler
            // delays the deletion.
            if (p.m_holder)
                p.m_holder.reset();
            else
                delete pMsg;
        }

        Finisher(const Finisher&) = delete;
        Finisher& operator=(const Finisher&) = delete;

        bool m_profiled = false;

    private:
        MsgProcessor& m_processor;
    };

    MsgProcessor::~MsgProcessor()
    {
        m_profiler = Utils::SafeRef<IMsgProcessorProfiler>();
        m_hooks.clear();
    }

    void MsgProcessor::DoProcessMsg(MsgBase* pT)
    {
        ESS_ASSERT(pT != 0);
        if (m_current != nullptr)
        {
            ::ESS::DoAssert(L"", ESS_LOCATION, true);
            std::abort();
        }
        m_current = pT;
        if (m_pActivity != nullptr)
            m_pActivity->MessageStarted(pT);
        // Made before BeforeMsg, so a throw there still releases the message, while m_profiled
        // stays false and AfterMsg is not called.
        Finisher finisher(*this);
        if (!m_profiler.IsEmpty())
        {
            m_holder.reset(pT);
            m_profiler->BeforeMsg(m_holder);
            finisher.m_profiled = true;
        }
        ExecuteMsgWithHook(pT);
    }

    void MsgProcessor::ExecuteMsgWithHook(MsgBase* pMsg)
    {
        try
        {
            pMsg->Execute();
        }
        catch (const std::exception& e)
        {
            bool anyHandled = false;
            for (auto& hook : m_hooks)
            {
                // Each hook starts from false, and a handled answer does not end the loop: true
                // then false still swallows the exception. With no hooks it is rethrown.
                bool handled = false;
                hook->OnMsgException(e, pMsg, handled);
                anyHandled = anyHandled || handled;
            }
            if (!anyHandled)
                throw;
        }
    }

    void MsgProcessor::AddErrorHook(Utils::SafeRef<IMsgProcessorErrorHook> hook)
    {
        ESS_ASSERT(!hook.IsEmpty());
        m_hooks.push_back(hook);
    }

    // Call it between messages: the Finisher uses the profiler set at the end, so a swap inside a
    // message would pair one's BeforeMsg with the other's AfterMsg.
    void MsgProcessor::SetProfiler(Utils::SafeRef<IMsgProcessorProfiler> profiler)
    {
        m_profiler = profiler;
    }
}
