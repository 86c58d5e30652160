#pragma once

#include <QCoreApplication>

// The QCoreApplication of one test: timers, queued signals and posted events
// need one in the process, and only one may exist at a time.
class QtTestApp
{
public:
    QtTestApp() : m_app(m_argc, m_argv) {}

    QtTestApp(const QtTestApp&) = delete;
    QtTestApp& operator=(const QtTestApp&) = delete;

    // Delivers what is already posted (queued calls, due zero timers).
    static void ProcessPosted() { QCoreApplication::processEvents(); }

private:
    int m_argc = 1;
    char m_arg0[8] = "test";
    char* m_argv[2] = {m_arg0, nullptr};
    QCoreApplication m_app;
};
