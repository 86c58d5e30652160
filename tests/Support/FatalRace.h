#pragma once

// Helpers for death tests in which two threads fail at once and the fault
// to catch is a hang on the fatal path. Use them only inside a death-test
// child: they change process-wide state (Qt's locale codec, the exception
// hooks, SIGALRM) for the rest of that process.

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTextCodec>

#include "ESS/ExceptionHooks.h"

// Turns a hang into a distinct failure: after `seconds` the child writes
// "Hang on the fatal path" and exits with code 99 instead of being ended by
// SIGTERM.
inline void ArmHangAlarm(unsigned seconds)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = [](int) {
        static const char c_text[] = "\nHang on the fatal path: the safety-net alarm fired\n";
        const ssize_t ignored = ::write(STDERR_FILENO, c_text, sizeof(c_text) - 1);
        (void)ignored;
        ::_exit(99);
    };
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(seconds);
}

// Qt's codec for the locale, UTF-8 underneath, that calls a function once on
// the first text containing a marker. ESS::ToWide converts every narrow fatal
// text through this codec, so the function runs on the failing thread right
// after its check decided to fail and before it reaches ESS::DoAssert: the
// moment a check that still held a lock would be holding it.
class FatalTextGate : public QTextCodec
{
public:
    // Installed as the locale codec at once. Qt owns codecs: never delete one.
    static FatalTextGate& Install(std::string marker, std::function<void()> onMatch)
    {
        auto* gate = new FatalTextGate(std::move(marker), std::move(onMatch));
        QTextCodec::setCodecForLocale(gate);
        return *gate;
    }

    QByteArray name() const override { return QByteArrayLiteral("FatalTextGate"); }
    QList<QByteArray> aliases() const override { return {}; }
    int mibEnum() const override { return -4711; }

protected:
    QString convertToUnicode(const char* in, int length, ConverterState*) const override
    {
        if (std::string(in, static_cast<std::size_t>(length)).find(m_marker) != std::string::npos &&
            !m_fired.exchange(true))
            m_onMatch();
        return QString::fromUtf8(in, length);
    }

    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState*) const override
    {
        return QString(in, length).toUtf8();
    }

private:
    FatalTextGate(std::string marker, std::function<void()> onMatch)
        : m_marker(std::move(marker)), m_onMatch(std::move(onMatch))
    {
    }

    const std::string m_marker;
    const std::function<void()> m_onMatch;
    mutable std::atomic<bool> m_fired{false};
};

// An exception hook that runs a function on the first exception or assertion
// it is shown, on the failing thread, while that thread holds the error
// subsystem's mutex. Registered for its whole life.
class OnceHook : public ESS::ExceptionHook
{
public:
    explicit OnceHook(std::function<void()> fn) : m_fn(std::move(fn)) { ESS::RegisterHook(this); }
    ~OnceHook() override { ESS::UnregisterHook(this); }
    OnceHook(const OnceHook&) = delete;
    OnceHook& operator=(const OnceHook&) = delete;

    void Hook(const ESS::BaseException*) override
    {
        if (!m_done.exchange(true))
            m_fn();
    }

private:
    const std::function<void()> m_fn;
    std::atomic<bool> m_done{false};
};
