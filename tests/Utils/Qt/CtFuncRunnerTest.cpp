/*
 * Tests a runner that takes functions through a signal and calls them later on its own thread,
 * once posted events are processed. Recorder notes the order and thread of the calls, so a test
 * can tell queued work from work already done. Deferral, order across threads, loss of work on
 * destruction and registration of the function type are covered.
 */
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <QMetaType>
#include <QThread>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "Support/QtTestApp.h"
#include "Utils/App/DelayInit.h"
#include "Utils/Qt/CtFuncRunner.h"

namespace
{
    using UtilsQt::CtFuncRunner;

    // Has no lock: the calls are expected on the runner's thread, and the tests read the vectors
    // from that same thread.
    class Recorder
    {
    public:
        void Record(int n)
        {
            m_order.push_back(n);
            m_threads.push_back(QThread::currentThread());
        }
        std::vector<int> m_order;
        std::vector<QThread*> m_threads;
    };

    TEST(CtFuncRunnerTest, FunctionsEmittedAnywhereRunLaterOnTheRunnersThreadInOrder)
    {
        QtTestApp app;
        Recorder recorder;
        CtFuncRunner runner;
        EXPECT_STREQ("UtilsQt::CtFuncRunner", runner.metaObject()->className());

        Q_EMIT runner.SignalRunAsync(boost::bind(&Recorder::Record, &recorder, 1));
        // Not joined until both emits are done, and started after the first emit, so the expected
        // order 1, 2, 3 is fixed and not a race.
        std::thread other(
            [&runner, &recorder]()
            {
                Q_EMIT runner.SignalRunAsync(boost::bind(&Recorder::Record, &recorder, 2));
                Q_EMIT runner.SignalRunAsync(boost::bind(&Recorder::Record, &recorder, 3));
            });
        other.join();
        // Even the emit made on the runner's own thread must have queued its function instead of
        // calling it.
        EXPECT_TRUE(recorder.m_order.empty());

        QtTestApp::ProcessPosted();
        EXPECT_EQ(std::vector<int>({1, 2, 3}), recorder.m_order);
        for (QThread* pThread : recorder.m_threads)
            EXPECT_EQ(QThread::currentThread(), pThread);
    }

    TEST(CtFuncRunnerTest, DestroyedRunnerDropsQueuedFunctions)
    {
        QtTestApp app;
        Recorder recorder;
        auto runner = std::make_unique<CtFuncRunner>();
        Q_EMIT runner->SignalRunAsync(boost::bind(&Recorder::Record, &recorder, 1));
        // The runner goes away with its function still queued. The recorder outlives it, so a call
        // made by mistake would show up in m_order.
        runner.reset();
        QtTestApp::ProcessPosted();
        EXPECT_TRUE(recorder.m_order.empty());
    }

    // Qt can queue a signal argument only if its type is registered. The child exits with 0 just
    // when the type was unknown before DoInit and known after it, so a type registered too early
    // fails too.
    TEST(CtFuncRunnerTest, FunctionTypeIsRegisteredByTheStartUpRun)
    {
        // In a fresh child process, before any runner exists.
        EXPECT_EXIT(
            {
                const bool before = QMetaType::type("boost::function<void ()>") != QMetaType::UnknownType;
                Utils::DelayInitHost::Inst().DoInit();
                const int id = QMetaType::type("boost::function<void ()>");
                std::exit(!before && id != QMetaType::UnknownType ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}
