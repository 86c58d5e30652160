/*
 * Ends the process on request. A fatal exit fills one ExitInformation, shows it to the subscribed
 * handles before and after the message goes to standard error, and then raises SIGTERM. Both fatal
 * paths share g_exitUnderWay, which is set and never cleared, so at most one ExitWithMessage call
 * notifies the handles. The plain exits bypass flag, handles and message.
 */
#include "Platform/Exit.h"

#include <atomic>
#include <csignal>
#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Platform/PlatformServices.h"

namespace Platform
{
    namespace
    {
        using ExitNotification = Utils::Notification<ExitInformation, Utils::details::NotificationStrategyThreadUnsafe>;

        ExitNotification& ExitHandles()
        {
            // Allocated on first use and never deleted, so it still exists while static objects
            // are being destroyed.
            static auto* const pHandles = new ExitNotification();
            return *pHandles;
        }

        // Set by the first exit before it notifies anyone; a nested exit (an
        // assertion inside an exit handle or the crash report) then skips the
        // handles instead of re-entering them.
        std::atomic<bool> g_exitUnderWay{false};

        void WriteAborted(const std::wstring& message)
        {
            const std::string now = boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time());
            std::cerr << std::endl << std::endl;
            std::cerr << "Aborted! " << now << std::endl;
            std::cerr << PlatformShared::ToString(message) << std::endl;
        }
    }

    Utils::NotificationHandle SetExitHandle(const ExitHandleFn& fn)
    {
        return ExitHandles().CreateHandle(fn);
    }

    void NotifyExitHandles(const ExitInformation& information)
    {
        ExitHandles().NotifyAll(information);
    }

    void ExitWithMessage(const std::wstring& message, const std::wstring& details, const SysExceptionInfoBase* info)
    {
        PlatformShared::ExitWithMessage(message, details, info);
    }

    void PlatformShared::ExitWithMessage(const std::wstring& message, const std::wstring& details,
                                         const SysExceptionInfoBase* info)
    {
        ExitInformation information;
        information.phase = 0;
        information.message = message.empty() ? std::wstring(L"<no description>") : message;
        information.details = details;
        information.info = info;

        // The exchange sets the flag and reads its old value in one step: of two threads exiting
        // at once, only one can see false and go on to notify.
        const bool nested = g_exitUnderWay.exchange(true, std::memory_order_acq_rel);
        if (!nested)
            NotifyExitHandles(information);

        WriteAborted(information.message);

        if (nested)
        {
            std::cerr << std::endl << "Recursive exit!" << std::endl;
        }
        else
        {
            // The same record goes out again, now that the message has been written.
            information.phase = 1;
            NotifyExitHandles(information);
        }
        // If a SIGTERM handler returns, or the signal is ignored, control comes back here and on
        // to the caller.
        std::raise(SIGTERM);
    }

    void ExitWithoutHandles(const std::wstring& message)
    {
        // Set before anything is written, so that an ExitWithMessage that follows counts as nested
        // and leaves the handles alone.
        g_exitUnderWay.store(true, std::memory_order_release);
        WriteAborted(message.empty() ? std::wstring(L"<no description>") : message);
        std::raise(SIGTERM);
    }

    void AppAbort(const std::wstring&)
    {
        std::raise(SIGTERM);
    }

    void AppExit()
    {
        std::raise(SIGTERM);
    }
}
