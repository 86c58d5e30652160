/*
 * Checks how TryExec turns the outcome of a call into a status: a returned status passes through,
 * a standard exception becomes 0 plus a warning in the system log, and another type of exception
 * passes on. Each test first makes a SystemLogRecorder, which empties the shared message list, so
 * its expectations see no earlier test's messages. The last test takes the same path through
 * DriverOpen and DriverClose.
 */
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/VdGlue.h"
#include "Support/ScopedEnvVar.h"
#include "VdiCommon/ProxyLib/ProxyTestSupport.h"
#include "VdiCommon/ProxyLib/SystemLogRecorder.h"
#include "VdiCommon/ProxyLib/citrix/citrixloader.h"

// The loader linked into this program: its folder is this program's, where
// the fake plug-in is built, and no log marker lies there, so its own log
// stays off and the system log shows only the loader's messages.
namespace ProxyTryExec
{
    using Message = SystemLogRecorder::Message;
    using testing::ElementsAre;
    using testing::IsEmpty;

    TEST(TryExecTest, AnswersWithTheCallsStatus)
    {
        const SystemLogRecorder recorder;
        for (int status : {0, 21, 1004})
            EXPECT_EQ(TryExec([status] { return status; }), status);
        EXPECT_THAT(SystemLogRecorder::Messages(), IsEmpty());
    }

    TEST(TryExecTest, StandardExceptionIsReportedAndAnsweredWithSuccess)
    {
        const SystemLogRecorder recorder;
        EXPECT_EQ(TryExec([]() -> int { throw std::runtime_error("plug-in gone"); }), 0);
        // The two exception types share no base but std::exception, so this shows that TryExec
        // catches by that base.
        EXPECT_EQ(TryExec([]() -> int { throw std::out_of_range("index 7"); }), 0);
        EXPECT_THAT(SystemLogRecorder::Messages(), ElementsAre(Message(LOG_WARNING, "ProxyLib err 'plug-in gone'"),
                                                               Message(LOG_WARNING, "ProxyLib err 'index 7'")));
    }

    TEST(TryExecTest, OtherExceptionsPassOn)
    {
        const SystemLogRecorder recorder;
        EXPECT_THROW(TryExec([]() -> int { throw 7; }), int);
        EXPECT_THAT(SystemLogRecorder::Messages(), IsEmpty());
    }

    TEST(TryExecTest, PluginExceptionThroughAnEntryPointReachesTheSystemLog)
    {
        const SystemLogRecorder recorder;
        // Scripts each entry point: DOpen throws, so DriverOpen answers 0 and logs, while DClose
        // returns 12, which DriverClose passes on unlogged.
        const ScopedEnvVar behaviour("SONVALE_FAKE_PLUGIN", "DOpen=throw:cannot start;DClose=12");
        const ScopedEnvVar path("LD_LIBRARY_PATH", nullptr);
        VD vd{};
        VDOPEN open{};
        DLLCLOSE close{};
        unsigned short size = 0;
        EXPECT_EQ(DriverOpen(&vd, &open, &size), 0);
        EXPECT_EQ(DriverClose(&vd, &close, &size), 12);
        EXPECT_THAT(SystemLogRecorder::Messages(), ElementsAre(Message(LOG_WARNING, "ProxyLib err 'cannot start'")));
    }
}
