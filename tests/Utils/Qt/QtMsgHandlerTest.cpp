/*
 * Sends real Qt messages through a chain of hooks and checks which hooks saw them, in what order
 * and with what content. Hooks register in their constructor and leave in their destructor, so the
 * declaration order of locals is the calling order, and scope ends decide who is left. Hooks made
 * by Recorder append to one global string that the fixture empties before its tests. Scenarios
 * about the handler that was there before, and misuse that ends the process, run in a child
 * process and are judged by its exit status and stderr.
 */
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <QMessageLogger>
#include <QString>
#include <QtGlobal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/BlockingCall.h"
#include "Support/FatalText.h"
#include "Utils/Qt/QtMsgHandler.h"
#include "Utils/Threads/GlobalMutex.h"

namespace
{
    using Utils::QtMsgHandler;

    // What the hooks saw, as "name:text;" entries. Written only by hooks,
    // which run under the chain's lock.
    std::string g_seen;

    // The name and result are captured by value, so the hook does not depend on the caller's
    // string, which is often a temporary. Named "A" and given "hello", it appends "A:hello;".
    QtMsgHandler::CallbackFn Recorder(const std::string& name, QtMsgHandler::HookResult result)
    {
        return [name, result](const QtMsgHandler::Msg& msg)
        {
            g_seen += name + ":" + msg.Text().toStdString() + ";";
            return result;
        };
    }

    // Stands in for the handler Qt had before the chain was installed.
    void PreviousHandler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        g_seen += "prev:" + text.toStdString() + ";";
    }

    // Runs a scenario in a fresh process, where the chain is not installed
    // yet, and prints what the hooks and the previous handler saw.
    void RunInFreshProcess(const std::function<void()>& scenario, const std::string& expected)
    {
        // The scenario changes g_seen in the child only, so the text comes back through stderr,
        // which EXPECT_EXIT captures. The "seen[" and "]" around it make the substring match
        // exact: an extra entry at either end would separate a bracket from the expected text.
        // _Exit runs no static destructors and need not flush streams, hence the fflush before it.
        EXPECT_EXIT(
            {
                qInstallMessageHandler(&PreviousHandler);
                g_seen.clear();
                scenario();
                std::fprintf(stderr, "seen[%s]\n", g_seen.c_str());
                std::fflush(stderr);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), testing::HasSubstr("seen[" + expected + "]\n"));
    }

    class QtMsgHandlerTest : public testing::Test
    {
    protected:
        void SetUp() override { g_seen.clear(); }
    };

    TEST_F(QtMsgHandlerTest, HooksSeeMessagesOldestFirstUntilOneStops)
    {
        const struct
        {
            // Only the result of the first hook varies. With Stop, A still records the message
            // itself, but B, registered after it, is not called.
            QtMsgHandler::HookResult first;
            std::string expected;
        } cases[] = {
            {QtMsgHandler::Continue, "A:hello;B:hello;"},
            {QtMsgHandler::Stop, "A:hello;"},
        };
        for (const auto& c : cases)
        {
            // SetUp runs once per test, not per round, so the text of the round before is cleared
            // by hand. The hooks need no such step, as they are destroyed at the end of each
            // round.
            g_seen.clear();
            QtMsgHandler a(Recorder("A", c.first));
            QtMsgHandler b(Recorder("B", QtMsgHandler::Continue));
            qDebug("hello");
            EXPECT_EQ(g_seen, c.expected);
        }
    }

    TEST_F(QtMsgHandlerTest, RemovingAHookKeepsTheOrderOfTheOthers)
    {
        QtMsgHandler a(Recorder("A", QtMsgHandler::Continue));
        // Held by pointer so that the middle hook can go first; locals would be destroyed in
        // reverse order, C before B.
        auto b = std::make_unique<QtMsgHandler>(Recorder("B", QtMsgHandler::Continue));
        QtMsgHandler c(Recorder("C", QtMsgHandler::Continue));
        b.reset();
        qWarning("w");
        EXPECT_EQ(g_seen, "A:w;C:w;");
    }

    TEST_F(QtMsgHandlerTest, MessagesGoToPreviousHandlerOnlyWhileNoHookIsLeft)
    {
        RunInFreshProcess(
            []()
            {
                // No hook exists yet, so the message takes the path to the handler installed by
                // RunInFreshProcess.
                qDebug("before");
                auto a = std::make_unique<QtMsgHandler>(Recorder("A", QtMsgHandler::Continue));
                auto b = std::make_unique<QtMsgHandler>(Recorder("B", QtMsgHandler::Continue));
                // B returns Continue and is the last hook, yet the expected text has no
                // "prev:both": reaching the end of the chain does not pass a message on to the
                // previous handler.
                qDebug("both");
                a.reset();
                qWarning("onlyB");
                b.reset();
                qDebug("none");
                // Registering after the chain has run empty must take messages away from the
                // previous handler again.
                QtMsgHandler again(Recorder("C", QtMsgHandler::Continue));
                qDebug("again");
            },
            "prev:before;A:both;B:both;B:onlyB;prev:none;C:again;");
    }

    TEST_F(QtMsgHandlerTest, HookMayRetakeTheGlobalLockAndEmitMessages)
    {
        QtMsgHandler a(
            [](const QtMsgHandler::Msg& msg)
            {
                g_seen += "A:" + msg.Text().toStdString() + ";";
                // The walk holds this lock while it calls the hook, so taking it here works only
                // because the owning thread may lock it again. Each extra lock needs its own
                // unlock, or other threads would stay shut out after the walk.
                Utils::GlobalMutextLock();
                Utils::GlobalMutextUnlock();
                // Qt keeps a message from inside its handler away from the
                // handler (it goes to stderr), so the chain is not re-entered.
                qDebug("inner");
                return QtMsgHandler::Continue;
            });
        QtMsgHandler b(Recorder("B", QtMsgHandler::Continue));
        qDebug("outer");
        // "inner" appears for neither hook, and B still gets "outer" after A has emitted a message
        // of its own.
        EXPECT_EQ(g_seen, "A:outer;B:outer;");
    }

    TEST_F(QtMsgHandlerTest, WalkWaitsForTheGlobalLock)
    {
        std::atomic<bool> hookRan{false}; // release by the hook, acquire here
        QtMsgHandler hook(
            [&hookRan](const QtMsgHandler::Msg&)
            {
                hookRan.store(true, std::memory_order_release);
                return QtMsgHandler::Continue;
            });

        // Taken before the emitter exists, so the message cannot get through ahead of the checks.
        // The emitter has to be another thread, since the owner of the lock would not be held up
        // by it.
        Utils::GlobalMutextLock();
        TestSupport::BlockingCall emitter([]() { qDebug("blocked"); });
        EXPECT_TRUE(emitter.Blocks());
        EXPECT_FALSE(hookRan.load(std::memory_order_acquire));
        // The unlock must precede Join: the emitter's qDebug cannot return before its walk gets
        // the lock, so joining first would wait forever.
        Utils::GlobalMutextUnlock();
        emitter.Join();
        EXPECT_TRUE(hookRan.load(std::memory_order_acquire));
    }

    TEST_F(QtMsgHandlerTest, WalksFromManyThreadsAreSerialised)
    {
        int count = 0; // no lock of its own: the chain serialises the hooks
        QtMsgHandler counter(
            [&count](const QtMsgHandler::Msg&)
            {
                ++count;
                return QtMsgHandler::Continue;
            });
        const int c_threads = 8;
        // A const int with a constant initialiser can be read in the lambda below without being
        // captured, unlike t.
        const int c_messages = 200;
        std::vector<std::thread> emitters;
        for (int t = 0; t < c_threads; ++t)
        {
            emitters.emplace_back(
                [t]()
                {
                    for (int n = 0; n < c_messages; ++n)
                        qDebug("thread %d message %d", t, n);
                });
        }
        for (auto& emitter : emitters)
            emitter.join();
        // All emitters are joined, so count can be read without a lock. The sum is 8 * 200 = 1600;
        // two walks running at once could lose increments and end below it.
        EXPECT_EQ(count, c_threads * c_messages);
    }

    TEST_F(QtMsgHandlerTest, MsgGivesTypeLocationAndCategoryOfTheContext)
    {
        // Owns its values, because the hook is given the Msg by reference for the length of the
        // call while the checks run afterwards.
        struct Seen
        {
            QtMsgType type;
            QString location;
            QString category;
        };
        std::vector<Seen> seen;
        QtMsgHandler hook(
            [&seen](const QtMsgHandler::Msg& msg)
            {
                seen.push_back(Seen{msg.Type(), msg.Location(), msg.Category()});
                return QtMsgHandler::Continue;
            });

        QMessageLogger("src/a.cpp", 42, "void f()").warning("full");
        // This logger is given a category of its own; the one above gets Qt's "default". With a
        // null function the location ends after the line number, with no trailing blank.
        QMessageLogger("src/b.cpp", 7, nullptr, "net.socket").critical("no function");
        // Without a file the line number is left out too, giving "void g()" and not ":0 void g()".
        QMessageLogger(nullptr, 0, "void g()").info("function only");
        // Calls the handler with a default-constructed context, whose file, function and category
        // are null, a case that QMessageLogger does not produce here.
        qt_message_output(QtDebugMsg, QMessageLogContext(), QStringLiteral("no context data"));

        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].type, QtWarningMsg);
        EXPECT_EQ(seen[0].location, QStringLiteral("src/a.cpp:42 void f()"));
        EXPECT_EQ(seen[0].category, QStringLiteral("default"));
        EXPECT_EQ(seen[1].type, QtCriticalMsg);
        EXPECT_EQ(seen[1].location, QStringLiteral("src/b.cpp:7"));
        EXPECT_EQ(seen[1].category, QStringLiteral("net.socket"));
        EXPECT_EQ(seen[2].type, QtInfoMsg);
        EXPECT_EQ(seen[2].location, QStringLiteral("void g()"));
        EXPECT_EQ(seen[3].location, QString());
        EXPECT_EQ(seen[3].category, QString());
    }

    TEST(QtMsgHandlerDeathTest, MisuseIsFatal)
    {
        // A failed check is expected to end the child by SIGTERM, with the text of the condition
        // on stderr.
        EXPECT_EXIT(QtMsgHandler{QtMsgHandler::CallbackFn()}, testing::KilledBySignal(SIGTERM),
                    FatalText("pOwner && fn"));

        // Raw storage with placement new puts two objects at one address, which ordinary locals
        // cannot do, and no destructor runs by itself at the end of the scope. The Storage alias
        // stays outside EXPECT_EXIT because braces do not shield the comma in its template
        // arguments from the macro.
        const QtMsgHandler::CallbackFn pass = Recorder("A", QtMsgHandler::Continue);
        using Storage = std::aligned_storage_t<sizeof(QtMsgHandler), alignof(QtMsgHandler)>;
        // The same object registered twice, and removed twice.
        EXPECT_EXIT(
            {
                Storage storage;
                new (&storage) QtMsgHandler(pass);
                new (&storage) QtMsgHandler(pass);
            },
            testing::KilledBySignal(SIGTERM), FatalText("i == m_list.end()"));
        EXPECT_EXIT(
            {
                Storage storage;
                QtMsgHandler* handler = new (&storage) QtMsgHandler(pass);
                handler->~QtMsgHandler();
                handler->~QtMsgHandler();
            },
            testing::KilledBySignal(SIGTERM), FatalText("i != m_list.end()"));

        // Building a Msg with a null context is allowed; the check comes only when Location or
        // Category needs it. So the object is made in the parent and just the calls run in a
        // child.
        const QtMsgHandler::Msg noContext(QtDebugMsg, nullptr, QStringLiteral("x"));
        EXPECT_EXIT(noContext.Location(), testing::KilledBySignal(SIGTERM), FatalText("m_pContext != 0"));
        EXPECT_EXIT(noContext.Category(), testing::KilledBySignal(SIGTERM), FatalText("m_pContext != 0"));
    }
}
