/*
 * Implements the lock on a semaphore whose count is 1 while free and 0 while taken. NamedMutexEx
 * enforces the per-object rules, the owning thread and no double locking, and hands the work to
 * Impl, which makes the system calls. Failures during construction throw, because there is no
 * usable object yet; later system failures are logged, and lock and unlock also report them as
 * false.
 */
#include "Platform/NamedMutex.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Platform/PlatformTime.h"
#include "Utils/Files/DebugLogFile.h"

namespace Platform
{
    namespace
    {
        std::string ErrorLine(const std::string& name, const char* what, int err)
        {
            return fmt::format("Error in NamedMutexEx '{}' {}: {}", name, what, std::strerror(err));
        }

        [[noreturn]] void ThrowError(const std::string& name, const char* what, int err)
        {
            ESS_THROW(ESS::Exception, ESS::ToWide(ErrorLine(name, what, err)));
        }

        void LogError(const std::string& name, const char* what, int err)
        {
            Utils::DebugLogFile::Write(ErrorLine(name, what, err), true);
        }

        std::string PrepareName(const std::string& name)
        {
            ESS_ASSERT(!name.empty());

            // "jobs" becomes "/jobs" and "/jobs" stays as it is, so both spellings reach the same
            // semaphore; "/a/b" is refused for its second slash.
            const std::string prepared = (name[0] == '/') ? name : "/" + name;
            // EINVAL: there is no system error behind this one.
            if (prepared.find('/', 1) != std::string::npos)
                ThrowError(prepared, "Name mustn't contain '/' character after leading one.", EINVAL);
            return prepared;
        }

        // On CLOCK_MONOTONIC, the clock of the tick counts.
        timespec MonotonicDeadline(dword ms)
        {
            // The deadline is absolute: at tick 5,300,000 us a wait of 1,900 ms gives 7,200,000
            // us, split into 7 s and 200,000,000 ns. Widening ms before the multiplication lets
            // the product exceed the range of dword.
            const std::int64_t us = GetSystemMicrosecTickCount() + static_cast<std::int64_t>(ms) * 1000;
            return timespec{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
        }

        class Impl : public NamedMutexEx::IMtxLock
        {
        public:
            Impl(const std::string& name, NamedMutexMode mode)
                : m_name(PrepareName(name)), m_mode(mode), m_sem(SEM_FAILED)
            {
                if (m_mode == NamedMutexCreate)
                {
                    // O_EXCL makes the test for an existing name and the creation one atomic step,
                    // so of two processes racing for a name only one succeeds. The last argument
                    // is the initial count: the mutex starts free.
                    m_sem = sem_open(m_name.c_str(), O_CREAT | O_EXCL, 0644, 1);
                    if (m_sem == SEM_FAILED)
                    {
                        // Saved at once, since any later library call may change errno.
                        const int err = errno;
                        ThrowError(m_name, (err == EEXIST) ? "already created" : "can't create", err);
                    }
                }
                else
                {
                    m_sem = sem_open(m_name.c_str(), 0);
                    if (m_sem == SEM_FAILED)
                        ThrowError(m_name, "can't open", errno);
                }
            }

            ~Impl() override
            {
                // Holds because a constructor that gets no semaphore throws, and this destructor
                // then does not run.
                ESS_ASSERT(m_sem != SEM_FAILED);

                if (sem_close(m_sem) != 0)
                    LogError(m_name, "Cannot close", errno);
                // The creator removes the name even when the close failed: a
                // name left behind blocks every later creation.
                if (m_mode == NamedMutexCreate && sem_unlink(m_name.c_str()) != 0)
                    LogError(m_name, "Cannot unlink", errno);
            }

            bool Lock() override
            {
                return LockFor(Interval::Infinite());
            }

            bool LockFor(const Interval& timeout) override
            {
                ESS_ASSERT(m_sem != SEM_FAILED);

                const bool infinite = timeout.IsInfinite();
                // Computed once, before the loop: a wait resumed after a signal keeps its original
                // deadline instead of starting the whole timeout again.
                const timespec deadline = infinite ? timespec{} : MonotonicDeadline(timeout.Ms());
                while (true)
                {
                    const int rc = infinite ? sem_wait(m_sem) : sem_clockwait(m_sem, CLOCK_MONOTONIC, &deadline);
                    if (rc == 0)
                        return true;
                    const int err = errno;
                    // A signal handler interrupted the wait and the semaphore was not taken, so
                    // wait again.
                    if (err == EINTR)
                        continue;
                    if (err != ETIMEDOUT)
                        LogError(m_name, "can't lock", err);
                    return false;
                }
            }

            bool Unlock() override
            {
                ESS_ASSERT(m_sem != SEM_FAILED);

                // sem_post does not check who calls it: without a matching lock the count would
                // rise to 2 and admit two holders. The m_isLockedByMe check in
                // NamedMutexEx::unlock guards against that.
                if (sem_post(m_sem) == 0)
                    return true;
                LogError(m_name, "can't unlock", errno);
                return false;
            }

        private:
            const std::string m_name;
            const NamedMutexMode m_mode;
            sem_t* m_sem;
        };
    }

    std::unique_ptr<NamedMutexEx::IMtxLock> NamedMutexEx::CreateNamedMutex(const std::string& name,
                                                                           NamedMutexMode mode)
    {
        return std::make_unique<Impl>(name, mode);
    }

    NamedMutexEx::NamedMutexEx(const std::string& name, NamedMutexMode mode)
        : m_impl(CreateNamedMutex(name, mode)), m_checker(true), m_isLockedByMe(false)
    {
        ESS_ASSERT(m_impl);
    }

    NamedMutexEx::~NamedMutexEx()
    {
        // Closing a semaphore does not post it, so an object destroyed while holding the lock
        // would leave the count at 0 and block the other users of the name.
        ESS_ASSERT(!m_isLockedByMe);
        m_checker.Assert();
    }

    bool NamedMutexEx::lock()
    {
        return lock(Interval::Infinite());
    }

    bool NamedMutexEx::lock(const Interval& timeout)
    {
        // The thread check comes first because m_isLockedByMe is a plain bool, meant for the
        // owning thread alone.
        m_checker.Assert();
        ESS_ASSERT(!m_isLockedByMe);

        // Set only once held: a failed or timed-out wait must not let unlock
        // post a semaphore this object never took.
        m_isLockedByMe = m_impl->LockFor(timeout);
        return m_isLockedByMe;
    }

    bool NamedMutexEx::unlock()
    {
        m_checker.Assert();
        ESS_ASSERT(m_isLockedByMe);

        // Cleared before the post and not restored if that fails: the object then counts as
        // unlocked although the result is false.
        m_isLockedByMe = false;
        return m_impl->Unlock();
    }
}
