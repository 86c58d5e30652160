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
        if (m_current)
        {
            ::ESS::DoAssert(L"", ESS_LOCATION, true);
            std::abort();
        }
        m_current.reset(pT);
        if (!m_profiler.IsEmpty())
            m_profiler->BeforeMsg(m_current);
        ProcessingGuard guard(m_current, m_profiler);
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
