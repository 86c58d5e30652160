#pragma once

// In debug mode, a note of the last abnormal exit beside the executable. When
// the process goes down through the platform's fatal exit path (a fatal
// assertion, an unexpected exception, an explicit fatal exit), the exit
// message becomes the note's only line, time-stamped ("d.MM hh:mm:ss: "),
// replacing what was there; a file that did not exist gets a UTF-8
// byte-order mark. A normal end and a crash signal write nothing, so a note
// stays until the next abnormal exit. Outside debug mode the object does
// nothing.
//
//     new AppUtils::LogAbnormalExit("module_last_abnormal_exit.txt"); // never freed
//
// Threads: construct and destroy on the start-up thread. The note is written
// on the thread that starts the fatal exit. Nothing escapes the handler: a
// note that cannot be written is reported on the standard error stream as
// "\nLogAbnormalExit: exception <text>" and the exit goes on.

#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>

#include "Platform/Exit.h"
#include "Utils/Base/Notification.h"

namespace AppUtils
{
    class LogAbnormalExit : boost::noncopyable
    {
    public:
        // The note is fileName in the executable's folder.
        explicit LogAbnormalExit(const std::string& fileName);
        // Releases the subscription first: no note is written afterwards.
        ~LogAbnormalExit();

        // The exit handler; acts on the first notification phase only.
        void Handle(const Platform::ExitInformation& info);

        // "\nLogAbnormalExit: ", text and a line end on the standard error stream, flushed.
        static void Err(const std::string& text);

    private:
        boost::filesystem::path m_path;     // empty outside debug mode
        Utils::NotificationHandle m_handle; // empty outside debug mode
    };
}
