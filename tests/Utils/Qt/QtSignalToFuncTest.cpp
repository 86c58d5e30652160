/*
 * Forwards a Qt signal, chosen by its bare name, to a plain function and checks when and on which
 * thread that function runs. Emissions are queued, so the tests emit first, see that nothing has
 * happened, and then let QtTestApp::ProcessPosted deliver the calls. The recorder notes the
 * current thread per call, which gives both the number of calls and their place. Bad names and
 * empty functions are fatal and run in a child process.
 */
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QThread>
#include <QTimer>

#include <boost/bind/bind.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Support/QtTestApp.h"
#include "Utils/Qt/QtSignalToFunc.h"

namespace
{
    using Utils::QtSignalToFunc;

    class Recorder
    {
    public:
        void Record() { m_threads.push_back(QThread::currentThread()); }
        std::vector<QThread*> m_threads;
    };

    class QtSignalToFuncTest : public testing::Test
    {
    protected:
        // Declared first, so the application exists before the other members and is destroyed
        // after them.
        QtTestApp m_app;
        Recorder m_recorder;
        // The binding holds a plain pointer to m_recorder, so copies of m_fn all record into this
        // fixture's object.
        boost::function<void()> m_fn = boost::bind(&Recorder::Record, &m_recorder);
    };

    TEST_F(QtSignalToFuncTest, SignalRunsTheFunctionLaterOnTheOwnersLoopOncePerEmission)
    {
        QObject source;
        const QtSignalToFunc forward(source, "objectNameChanged", m_fn);
        EXPECT_STREQ("Utils::QtSignalToFunc", forward.metaObject()->className());

        source.setObjectName("a");
        source.setObjectName("b");
        EXPECT_TRUE(m_recorder.m_threads.empty()); // queued, also on the owner's own thread

        QtTestApp::ProcessPosted();
        // Two emissions give two calls; they are not merged into one, although both were pending
        // together.
        EXPECT_EQ(2u, m_recorder.m_threads.size());
    }

    TEST_F(QtSignalToFuncTest, SignalFromAnotherThreadRunsOnTheOwnersThread)
    {
        QObject source;
        const QtSignalToFunc forward(source, "objectNameChanged", m_fn);

        std::thread other([&source]() { source.setObjectName("elsewhere"); });
        // Joining before the queue is processed makes sure the emission has been posted, so one
        // pass is enough.
        other.join();
        QtTestApp::ProcessPosted();

        ASSERT_EQ(1u, m_recorder.m_threads.size());
        EXPECT_EQ(QThread::currentThread(), m_recorder.m_threads[0]);
    }

    TEST_F(QtSignalToFuncTest, DestroyingTheForwarderDropsPendingCalls)
    {
        QObject source;
        {
            const QtSignalToFunc forward(source, "objectNameChanged", m_fn);
            source.setObjectName("pending");
        }
        // The first name was set while the forwarder lived and left a queued call; this one finds
        // no connection. Neither may reach the function.
        source.setObjectName("after");
        QtTestApp::ProcessPosted();
        EXPECT_TRUE(m_recorder.m_threads.empty());
    }

    TEST_F(QtSignalToFuncTest, FindMethodSearchesInheritedMethodsByBareName)
    {
        QTimer timer;
        EXPECT_EQ("timeout", QtSignalToFunc::FindMethod(timer, "timeout").name());
        // deleteLater is declared by QObject, not QTimer, and is a slot: the lookup is not limited
        // to signals or to the class itself.
        const QMetaMethod inherited = QtSignalToFunc::FindMethod(timer, "deleteLater");
        EXPECT_EQ("deleteLater()", inherited.methodSignature());
        EXPECT_EQ(QMetaMethod::Slot, inherited.methodType());

        // A timer's signal reaches the function too.
        const QtSignalToFunc forward(timer, "timeout", m_fn);
        timer.setSingleShot(true);
        timer.start(0);
        // One pass may come before the zero timeout has been delivered, so up to 100 are tried.
        // The loop stops at the first call, and being single shot the timer cannot add a second.
        for (int i = 0; i < 100 && m_recorder.m_threads.empty(); ++i)
            QtTestApp::ProcessPosted();
        EXPECT_EQ(1u, m_recorder.m_threads.size());
    }

    using QtSignalToFuncDeathTest = QtSignalToFuncTest;

    TEST_F(QtSignalToFuncDeathTest, BadArgumentsAreFatal)
    {
        // QObject's destroyed has a default argument: two methods of that name.
        EXPECT_EXIT(
            {
                QObject source;
                QtSignalToFunc forward(source, "destroyed", m_fn);
            },
            testing::KilledBySignal(SIGTERM), FatalText("Duplicate method: destroyed"));

        // The name lacks its final "d", so a lookup by prefix would wrongly accept it.
        EXPECT_EXIT(
            {
                QObject source;
                QtSignalToFunc forward(source, "objectNameChange", m_fn);
            },
            testing::KilledBySignal(SIGTERM), FatalText("Method not found: objectNameChange"));

        EXPECT_EXIT(
            {
                QObject source;
                QtSignalToFunc forward(source, "", m_fn);
            },
            testing::KilledBySignal(SIGTERM), FatalText("!signalMethod.empty()"));

        EXPECT_EXIT(
            {
                QObject source;
                QtSignalToFunc forward(source, "objectNameChanged", boost::function<void()>());
            },
            testing::KilledBySignal(SIGTERM), FatalText("m_fn"));
    }
}
