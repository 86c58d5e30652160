#pragma once

// CrashFromConfig makes a running process crash on request of the option
// DoCrashJSON, a JSON object:
//   { "time_ms": <ms, at least 1>, "crash_type": "<CrashType name>",
//     "thread_name": "" | "+u" | "+p" | "+r" }  (thread_name optional)
// A valid request arms a one-shot timer on the creating message thread; when
// it fires, a Crasher (without registered threads) crashes as asked. The
// option is read once, at construction; destroying the object before the
// timer fires cancels the crash.
//
// An empty option, text that is not JSON, a missing time_ms or crash_type, a
// time_ms below 1 or an unknown crash type arm nothing and log nothing.
// A request that passes those checks but cannot be carried out as asked is
// not armed either, with a warning on the root log:
//   - time_ms above 2147483647, which the timer's 32-bit period cannot hold:
//     "DoCrashJSON ignored: time_ms {} is above 2147483647";
//   - a thread_name other than "", "+u", "+p", "+r": this crasher registers no
//     thread, so the crash would end in an unrelated fatal assertion:
//     "DoCrashJSON ignored: unknown thread_name '{}'".
// A time_ms that is no integer (or beyond the signed 64-bit range) throws
// Utils::JsonNode::Error out of CheckCrash and so out of the constructor; one
// the timer refuses (1296000001..2147483647) throws the timer's ESS::Exception
// "Bad iCore::MsgTimer interval: N" the same way.
// thread_name keeps the low 8 bits of each character.
//
// Threads: construct, use and destroy on one message thread, after
// AppUtils::AppConfigInstanceSet.

#include <string>

#include <boost/noncopyable.hpp>

#include "CrashReporterTestUtils/Crasher.h"
#include "Utils/Formats/JsonNode.h"
#include "iCore/MsgTimerEx.h"

namespace AppUtils
{
    class AppConfig;
}

namespace CrashReporterTestUtils
{
    class CrashFromConfig : boost::noncopyable
    {
    public:
        CrashFromConfig();
        ~CrashFromConfig();

        // Validates the request and arms the timer; true when armed.
        bool CheckCrash(const Utils::JsonNode& node);
        void DoCrash(const std::string& threadName, CrashType type, int ms);

    private:
        iCore::MsgTimerEx m_timer;
        const AppUtils::AppConfig* m_config;
    };
}
