#pragma once

// Publish-subscribe list. A subscriber hands a function to CreateHandle and
// keeps the returned handle; the subscription lasts exactly as long as the
// last copy of the handle (or the list, whichever goes first). NotifyAll calls
// every subscriber on the publishing thread, in subscription order.
//
// Thread safety: with NotificationStrategyThreadSafe one recursive mutex
// serialises subscribing, ending subscriptions, publishing and destruction,
// and subscribers run with it held. NotificationStrategyThreadUnsafe locks
// nothing; its owner confines it to one thread or guards it.
//
// Fatal: subscribing, publishing or destroying the list from inside one of its
// own notifications ("!m_readOnlyMode"), an empty function ("fn"), ending a
// subscription from inside a notification of its list without a flag pointer
// ("Read only mode").

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Utils/Base/BasicInterface.h"

namespace Utils
{
    // Shared by every list, whatever its event type.
    using NotificationHandle = std::shared_ptr<IVirtualDestroy>;

    namespace details
    {
        class NotificationStrategyThreadSafe
        {
        public:
            void Lock() { m_mutex.lock(); }
            void Unlock() { m_mutex.unlock(); }

        private:
            Platform::MutexRecursive m_mutex;
        };

        class NotificationStrategyThreadUnsafe
        {
        public:
            void Lock() {}
            void Unlock() {}
        };

        // Removes every element equal to value, keeping the order of the rest.
        template <class TVector, class TValue>
        std::size_t RemoveAllByValue(TVector& v, const TValue& value)
        {
            const std::size_t before = v.size();
            v.erase(std::remove(v.begin(), v.end(), value), v.end());
            return before - v.size();
        }
    }

    template <class T, class TStrategy = details::NotificationStrategyThreadSafe>
    class Notification
    {
    public:
        using Fn = boost::function<void(T)>;
        using CountChangeFn = boost::function<void(int)>;

        class HandleImpl : public IVirtualDestroy
        {
        public:
            using Remover = boost::function<void(HandleImpl*)>;

            HandleImpl(const Fn& fn, const Remover& remover) : m_fn(fn), m_remover(remover) {}
            HandleImpl(const HandleImpl&) = delete;
            HandleImpl& operator=(const HandleImpl&) = delete;

            ~HandleImpl() override
            {
                if (m_remover)
                {
                    try
                    {
                        m_remover(this);
                    }
                    catch (...)
                    {
                        ESS_HALT("Exception in notification remover");
                    }
                }
            }

            void Notify(T value) { m_fn(value); }
            // Detaches the subscription from its (dying) list.
            void Clear() { m_remover.clear(); }

        private:
            Fn m_fn;
            Remover m_remover;
        };

        explicit Notification(const CountChangeFn& countChange = CountChangeFn()) : m_countChange(countChange) {}
        Notification(const Notification&) = delete;
        Notification& operator=(const Notification&) = delete;

        ~Notification()
        {
            try
            {
                ForeachItem([](HandleImpl* p) { p->Clear(); });
            }
            catch (...)
            {
                ESS_HALT("Exception in ~Notification");
            }
        }

        NotificationHandle CreateHandle(const Fn& fn, bool* removedInWalk = nullptr)
        {
            Locker lock(m_strategy);
            ESS_ASSERT(!m_readOnlyMode);
            ESS_ASSERT(fn);
            auto handle = std::make_shared<HandleImpl>(
                fn, [this, removedInWalk](HandleImpl* p) { Remove(p, removedInWalk); });
            m_list.push_back(handle.get());
            CountChangeNotify();
            return handle;
        }

        void NotifyAll(T value)
        {
            ForeachItem([&value](HandleImpl* p) { p->Notify(value); });
        }

        // Visits the subscriptions that existed when the walk began. The list is
        // read-only meanwhile; an exception from the visitor ends the walk and
        // propagates after the mode is reset.
        template <class TVisitor>
        void ForeachItem(TVisitor visitor)
        {
            Locker lock(m_strategy);
            ESS_ASSERT(!m_readOnlyMode);
            ReadOnlyScope scope(*this);
            const std::size_t end = m_list.size();
            for (std::size_t i = 0; i < end; ++i)
            {
                // Entries that ended during this walk are blanked, not erased.
                if (HandleImpl* p = m_list[i])
                    visitor(p);
            }
        }

        void CountChangeNotify()
        {
            if (!m_countChange)
                return;
            int count = 0;
            {
                Locker lock(m_strategy);
                count = static_cast<int>(m_list.size() - m_blanked);
            }
            m_countChange(count);
        }

    private:
        class Locker
        {
        public:
            explicit Locker(TStrategy& s) : m_s(s) { m_s.Lock(); }
            ~Locker() { m_s.Unlock(); }
            Locker(const Locker&) = delete;
            Locker& operator=(const Locker&) = delete;

        private:
            TStrategy& m_s;
        };

        class ReadOnlyScope
        {
        public:
            explicit ReadOnlyScope(Notification& n) : m_n(n) { m_n.m_readOnlyMode = true; }
            ~ReadOnlyScope()
            {
                m_n.m_readOnlyMode = false;
                if (m_n.m_blanked != 0)
                {
                    details::RemoveAllByValue(m_n.m_list, static_cast<HandleImpl*>(nullptr));
                    m_n.m_blanked = 0;
                }
            }
            ReadOnlyScope(const ReadOnlyScope&) = delete;
            ReadOnlyScope& operator=(const ReadOnlyScope&) = delete;

        private:
            Notification& m_n;
        };

        void Remove(HandleImpl* p, bool* removedInWalk)
        {
            Locker lock(m_strategy);
            if (m_readOnlyMode)
            {
                if (removedInWalk == nullptr)
                    ESS_HALT("Read only mode");
                // Ended from inside a walk: the walk must skip it from now on.
                *removedInWalk = true;
                auto it = std::find(m_list.begin(), m_list.end(), p);
                ESS_ASSERT(it != m_list.end());
                *it = nullptr;
                ++m_blanked;
                CountChangeNotify();
                return;
            }
            using details::RemoveAllByValue;
            ESS_ASSERT(RemoveAllByValue( m_list, p ) == 1);
            CountChangeNotify();
        }

        TStrategy m_strategy;
        std::vector<HandleImpl*> m_list; // guarded by m_strategy; not owned
        CountChangeFn m_countChange;
        bool m_readOnlyMode = false;     // guarded by m_strategy
        std::size_t m_blanked = 0;       // guarded by m_strategy
    };
}
