#include "iCore/MsgProcessor.h"

#include "ESS/Assert.h"
#include "iCore/MsgBase.h"

namespace iCore
{
    namespace
    {
        // Leaves processing the same way on return and on unwinding.
        class ProcessingGuard
        {
        public:
            ProcessingGuard(boost::shared_ptr<MsgBase>& current, Utils::SafeRef<IMsgProcessorProfiler>& profiler)
                : m_current(current), m_profiler(profiler)
            {
            }

            ~ProcessingGuard()
            {
                if (!m_profiler.IsEmpty())
                    m_profiler->AfterMsg(m_current);
                m_current.reset();
            }

            ProcessingGuard(const ProcessingGuard&) = delete;
            ProcessingGuard& operator=(const ProcessingGuard&) = delete;

        private:
            boost::shared_ptr<MsgBase>& m_current;
            Utils::SafeRef<IMsgProcessorProfiler>& m_profiler;
        };
    }

    MsgProcessor::~MsgProcessor()
    {
        m_profiler = Utils::SafeRef<IMsgProcessorProfiler>();
        m_current.reset();
        m_hooks.clear();
    }

    void MsgProcessor::DoProcessMsg(MsgBase* pT)
    {
        ESS_ASSERT(pT != 0);
        Process(boost::shared_ptr<MsgBase>(pT), ESS_LOCATION);
    }

    void MsgProcessor::DoProcessSharedMsg(const boost::shared_ptr<MsgBase>& msg)
    {
        ESS_ASSERT(msg.get() != 0);
        Process(msg, ESS_LOCATION);
    }

    void MsgProcessor::Process(boost::shared_ptr<MsgBase> msg, const ESS::CppLocation& caller)
    {
        if (m_current)
        {
            ::ESS::DoAssert(L"", caller, true);
            std::abort();
        }
        // Only m_current holds a message given by pointer, so clearing it
        // deletes the message.
        m_current.swap(msg);
        if (!m_profiler.IsEmpty())
            m_profiler->BeforeMsg(m_current);
        ProcessingGuard guard(m_current, m_profiler);
        ExecuteMsgWithHook(m_current.get());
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

    void MsgProcessor::SetProfiler(Utils::SafeRef<IMsgProcessorProfiler> profiler)
    {
        m_profiler = profiler;
    }
}
