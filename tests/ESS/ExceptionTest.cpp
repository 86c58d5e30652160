/*
 * Checks what an ESS exception tells about itself: the description, the cached what() text and the
 * stack trace, and that these survive copying, moving and reading by several threads at once. The
 * shared tests raise a ParseError, keep it in a std::exception_ptr and let threads released
 * together rethrow and read that one object. Expected texts are put together at run time, because
 * type names and thread ids depend on the platform and the run. The remaining tests cover which
 * handlers catch which types and how a thread is named in the texts.
 */
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "Platform/ThreadId.h"
#include "Platform/TypeName.h"
#include "Support/Gate.h"
#include "Support/NoteBoard.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Threads/ThreadNames.h"

namespace
{
    using testing::HasSubstr;
    using testing::StartsWith;

    // A type of its own, so that handlers can pick it out and its name, not the base's, must show
    // in the description.
    class ParseError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // FormatTypeidName() can give an empty string for a name it cannot read, so this is meant for
    // types at namespace scope; the test with a function-local type handles the empty case itself.
    std::wstring ReadableName(const std::type_info& t)
    {
        return ESS::ToWide(Platform::FormatTypeidName(t.name()));
    }

    // Describes the thread that calls it, so it has to be called on the thread whose name the
    // expected text should contain.
    std::wstring ThreadText()
    {
        return ESS::ToWide(ESS::CurrentThreadInfo());
    }

    TEST(ExceptionDescriptionTest, WhatMsgHasMessageTypeThreadLocationAndStack)
    {
        ParseError e(L"bad\ninput", ESS::CppLocation("a.cpp", "void f()", 7));
        e.SetStackTrace("0 frame\n");
        const std::wstring expected = L"Exception \n>>>\nbad\ninput\n<<<\n" + ReadableName(typeid(ParseError)) +
                                      L" in thread " + ThreadText() + L" @ a.cpp:7 in void f()" +
                                      L"\n* Stack trace *\n0 frame\n";
        EXPECT_EQ(e.WhatMsg(), expected);
    }

    TEST(ExceptionDescriptionTest, EmptyMessageAndNoLocationLeaveTheirPartsOut)
    {
        ESS::Exception e(L"", ESS::CppLocation());
        // The empty message removes the whole >>> block, and without a location or a stack those
        // parts go too. UserMsgAndLocation() below instead keeps its quotes and the " @ " even
        // when both sides are empty.
        EXPECT_EQ(e.WhatMsg(), L"Exception " + ReadableName(typeid(ESS::Exception)) + L" in thread " + ThreadText());
        EXPECT_EQ(e.UserMsgAndLocation(false), L"\"\" @ ");
    }

    TEST(ExceptionDescriptionTest, UserMsgAndLocationForms)
    {
        ESS::Exception e(L"m", ESS::CppLocation("f.cpp", "g", 3));
        EXPECT_EQ(e.UserMsgAndLocation(false), L"\"m\" @ f.cpp:3 in g");
        EXPECT_EQ(e.UserMsgAndLocation(true), L"\"m\"\n\nf.cpp:3 in g");
        EXPECT_EQ(e.Location(), "f.cpp:3 in g");
    }

    TEST(ExceptionDescriptionTest, TypeOutsideLengthPrefixedFormShowsMangledName)
    {
        // A class nested in a function has a local-name mangling that is not length-prefixed.
        struct Local : ESS::Exception
        {
            using ESS::Exception::Exception;
        };
        Local e(L"x", ESS::CppLocation());
        const std::string readable = Platform::FormatTypeidName(typeid(Local).name());
        // Where the platform has no readable form, the raw typeid name is expected, so the test
        // holds with either result.
        const std::wstring shown = readable.empty() ? ESS::ToWide(typeid(Local).name()) : ESS::ToWide(readable);
        EXPECT_THAT(e.WhatMsg(), HasSubstr(shown + L" in thread "));
    }

    TEST(ExceptionDescriptionTest, WhatIsCachedUntilStackChanges)
    {
        ESS::Exception e(L"msg", ESS::CppLocation());
        const std::string first = e.what();
        EXPECT_EQ(std::string(e.what()), first);
        EXPECT_EQ(e.what(), e.what()); // same buffer while cached
        // A new stack must drop the cached text; otherwise what() would go on showing the
        // description made without a stack.
        e.SetStackTrace("0 new-frame\n");
        EXPECT_THAT(std::string(e.what()), HasSubstr("* Stack trace *\n0 new-frame"));
    }

    TEST(ExceptionDescriptionTest, WhatIsUtf8)
    {
        ESS::Exception e(L"\u00e9", ESS::CppLocation());
        EXPECT_THAT(std::string(e.what()), HasSubstr(">>>\n\xc3\xa9\n<<<"));
    }

    TEST(RaisedStackTest, TraceIsTheRaisersWhereverAndWheneverItIsRead)
    {
        // No hook reads the trace at the raise: its text is made from the
        // frames when first asked for, in each copy.
        std::optional<ParseError> caught;
        std::string readThere;
        std::thread([&] {
            try
            {
                ESS_THROW(ParseError, L"bad");
            }
            catch (const ParseError& e)
            {
                caught.emplace(e);
                // Reads a second copy rather than caught, so caught still has to make its text
                // itself, on another thread and after the raising thread has ended.
                readThere = ParseError(e).Stack();
            }
        }).join();
        ASSERT_TRUE(caught);
        EXPECT_THAT(readThere, StartsWith("0 "));
        EXPECT_EQ(caught->Stack(), readThere);
        EXPECT_THAT(caught->WhatMsg(), testing::EndsWith(L"\n* Stack trace *\n" + ESS::ToWide(readThere)));
    }

    // ---- one exception read by several threads at once

    // Runs each body on a thread of its own, all released together once every
    // one has started, and joins them.
    void RunTogether(const std::vector<std::function<void()>>& bodies)
    {
        // One-time set-ups made here first: Qt's locale codec, published with
        // atomics ThreadSanitizer cannot see (Qt is not instrumented), and the
        // stack text's line pattern, whose guarded start would order the
        // threads and so hide a race from it.
        ThreadText();
        Platform::GetStackTrace();
        TestSupport::NoteBoard board;
        Gate start;
        std::vector<std::thread> threads;
        for (const std::function<void()>& body : bodies)
        {
            // body is captured by reference to an element of bodies, not to a loop copy. That
            // element outlives the threads because they are all joined before this function
            // returns.
            threads.emplace_back([&board, &start, &body] {
                board.Note("ready");
                // If the wait reports failure the body is skipped, the caller's readings stay
                // empty and its check for a stack starting with "0 " fails.
                if (start.WaitOpen())
                    body();
            });
        }
        // Not an ASSERT: returning here would destroy threads that are still joinable, which ends
        // the process through std::terminate. After a failure the gate is still opened and all
        // threads are joined.
        EXPECT_TRUE(board.WaitNotes("ready", bodies.size()));
        start.Open();
        for (std::thread& t : threads)
            t.join();
    }

    // As a handler sees an error raised elsewhere: the one object that a
    // std::exception_ptr holds, rethrown on the calling thread.
    template <class Read>
    void WithRethrown(const std::exception_ptr& error, Read read)
    {
        // Only ParseError is handled. Another type would leave the function and, on a thread
        // started by RunTogether(), end the process.
        try
        {
            std::rethrow_exception(error);
        }
        catch (const ParseError& e)
        {
            read(e);
        }
    }

    std::exception_ptr RaisedParseError()
    {
        try
        {
            ESS_THROW(ParseError, L"bad");
        }
        catch (...)
        {
            // The pointer keeps the exception object alive after this handler ends. None of its
            // texts is asked for here, so the first reader is the one that makes them.
            return std::current_exception();
        }
    }

    // What one reader saw, copied out of the exception. Each thread writes to a Reading of its
    // own, so no lock is needed, and thread is the reader's own description.
    struct Reading
    {
        std::string what;
        std::wstring whatMsg;
        std::string stack;
        std::wstring thread;
    };

    // The values serve as indexes into the reads array of ReadAll(), so both must keep the same
    // order.
    enum class First
    {
        What,
        WhatMsg,
        Stack
    };

    // Reads the part `first` first, then the others: each of the three may be
    // the one that makes the text. Nothing before the first read takes a lock,
    // which would order the readers for ThreadSanitizer.
    Reading ReadAll(const ESS::BaseException& e, First first)
    {
        Reading r;
        const std::function<void()> reads[] = {[&] { r.what = e.what(); }, [&] { r.whatMsg = e.WhatMsg(); },
                                               [&] { r.stack = e.Stack(); }};
        // Goes round the array from the chosen part: for Stack, which is 2, the indexes are 2, 0,
        // 1.
        for (int i = 0; i < 3; ++i)
            reads[(static_cast<int>(first) + i) % 3]();
        // Kept after the three reads to hold to the rule above about locks before the first read.
        r.thread = ThreadText();
        return r;
    }

    TEST(ExceptionSharedTest, ReadersAtOnceSeeOneTextWhicheverPartTheyAskFirst)
    {
        for (const First first : {First::Stack, First::What, First::WhatMsg})
        {
            SCOPED_TRACE(first == First::Stack ? "Stack first" : first == First::What ? "what first" : "WhatMsg first");
            // A new exception for each round: a text once made stays with its object, so a reused
            // one would leave the readers nothing to make at the same time.
            const std::exception_ptr error = RaisedParseError();
            std::string location;
            // The place of the raise is asked from the exception itself, so the expected text
            // needs no line number written into the test.
            WithRethrown(error, [&](const ParseError& e) { location = e.Location(); });

            constexpr int c_readers = 4;
            // Sized at once, because the bodies keep references to the elements and a growing
            // vector would move them.
            std::vector<Reading> readings(c_readers);
            std::vector<std::function<void()>> bodies;
            for (Reading& r : readings)
            {
                bodies.push_back(
                    [&r, &error, first] { WithRethrown(error, [&](const ParseError& e) { r = ReadAll(e, first); }); });
            }
            RunTogether(bodies);

            const Reading& one = readings.front();
            EXPECT_THAT(one.stack, StartsWith("0 "));
            bool whatIsAReadersOwn = false;
            for (const Reading& r : readings)
            {
                EXPECT_EQ(r.stack, one.stack);
                EXPECT_EQ(r.what, one.what);
                // The description names the thread that reads it; what() keeps
                // the one that made it first.
                EXPECT_EQ(r.whatMsg, L"Exception \n>>>\nbad\n<<<\n" + ReadableName(typeid(ParseError)) +
                                         L" in thread " + r.thread + L" @ " + ESS::ToWide(location) +
                                         L"\n* Stack trace *\n" + ESS::ToWide(r.stack));
                // what() names the thread that made the text first, and which one wins is open. It
                // is enough that one reader's own description equals it.
                whatIsAReadersOwn = whatIsAReadersOwn || Utils::WstringToUtf8(r.whatMsg) == one.what;
            }
            EXPECT_TRUE(whatIsAReadersOwn) << one.what;
        }
    }

    TEST(ExceptionSharedTest, CopyTakenWhileAnotherThreadReadsHasTheSameText)
    {
        const std::exception_ptr error = RaisedParseError();
        Reading original;
        std::optional<ParseError> copy;
        Reading copied;
        RunTogether({[&] { WithRethrown(error, [&](const ParseError& e) { original = ReadAll(e, First::Stack); }); },
                     [&] {
                         WithRethrown(error, [&](const ParseError& e) {
                             // The copy may be taken before, during or after the other thread
                             // makes the text, and each must give a complete result. It is kept
                             // outside the handler, so it is also read after the rethrow is over.
                             copy.emplace(e);
                             copied = ReadAll(*copy, First::What);
                         });
                     }});

        EXPECT_THAT(original.stack, StartsWith("0 "));
        EXPECT_EQ(copied.stack, original.stack);
        // Taken before the reader made its text, the copy makes its own.
        EXPECT_THAT(copied.what, testing::AnyOf(original.what, Utils::WstringToUtf8(copied.whatMsg)));
        EXPECT_EQ(copy->Message(), L"bad");
    }

    TEST(ExceptionCopyTest, CopyClonesPayload)
    {
        ESS::Exception original(L"m", ESS::CppLocation(), boost::any(std::vector<int>{1, 2}));
        ESS::Exception copy(original);
        // The vector is changed through a reference into the copy's payload. With a payload shared
        // by both, the original would show three elements too instead of two.
        boost::any_cast<std::vector<int>&>(const_cast<boost::any&>(copy.Payload())).push_back(3);
        EXPECT_EQ(boost::any_cast<std::vector<int>>(original.Payload()).size(), 2u);
        EXPECT_EQ(boost::any_cast<std::vector<int>>(copy.Payload()).size(), 3u);
    }

    // The moves must not throw: std::vector, for one, copies its elements when it grows if their
    // move constructor may throw.
    static_assert(std::is_copy_constructible_v<ParseError> && std::is_copy_assignable_v<ParseError> &&
                  std::is_nothrow_move_constructible_v<ParseError> && std::is_nothrow_move_assignable_v<ParseError>);

    TEST(ExceptionCopyTest, CopiesAndMovesKeepTheTextMadeBeforeAndOutliveTheOriginal)
    {
        std::optional<ParseError> original(std::in_place, L"m", ESS::CppLocation());
        // Frames are set, not a finished text, as with a real raise. The what() and Stack() calls
        // that follow make the texts before any copy is taken.
        original->SetStackTrace(Platform::StackFrames::Capture());
        const std::string what = original->what();
        const std::string stack = original->Stack();

        ParseError copied(*original);
        ParseError assigned(L"other", ESS::CppLocation());
        // Besides the comparison, this call makes a text in assigned, so the assignment has to
        // replace an existing cached text and not just fill an empty one. The same is done for
        // moveAssigned.
        EXPECT_NE(std::string(assigned.what()), what);
        assigned = *original;
        // The move comes after both copies because it may empty the original. The reset then
        // destroys the original, so the checks below can only pass on what the others hold
        // themselves.
        ParseError moved(std::move(*original));
        original.reset();
        ParseError moveAssigned(L"other", ESS::CppLocation());
        EXPECT_NE(std::string(moveAssigned.what()), what);
        // Moves from a temporary copy, so that moved stays intact for the loop below.
        moveAssigned = ParseError(moved);

        for (const ParseError* e : {&copied, &assigned, &moved, &moveAssigned})
        {
            EXPECT_EQ(std::string(e->what()), what);
            EXPECT_EQ(e->Stack(), stack);
        }
    }

    TEST(ExceptionHierarchyTest, ExceptionCatchesTypedErrorsOnly)
    {
        // The first matching handler wins, so the one for ESS::Exception has to stand before its
        // base. False therefore means that the error was caught as ESS::BaseException only, and a
        // plain handler for ESS::Exception would let it pass.
        auto caughtAsException = [](auto&& thrower) {
            try
            {
                thrower();
            }
            catch (const ESS::Exception&)
            {
                return true;
            }
            catch (const ESS::BaseException&)
            {
                return false;
            }
            ADD_FAILURE() << "not caught as ESS::BaseException";
            return false;
        };
        EXPECT_TRUE(caughtAsException([] { throw ParseError(L"", ESS::CppLocation()); }));
        EXPECT_TRUE(caughtAsException([] { throw ESS::BaseExceptionT<int>(L"", ESS::CppLocation()); }));
        EXPECT_FALSE(caughtAsException([] { throw ESS::Assertion(L"", ESS::CppLocation()); }));
        EXPECT_FALSE(caughtAsException([] { throw ESS::NoReturnException(); }));
        EXPECT_FALSE(caughtAsException([] { throw ESS::TutException(L"", ESS::CppLocation()); }));
        EXPECT_EQ(ESS::NoReturnException().Message(), L"No return!");
    }

    TEST(CurrentThreadInfoTest, NamedThreadShowsNameAndIdUnnamedOnlyId)
    {
        Utils::ThreadNames::InstancePtr(); // this thread becomes "main"
        const std::string id = Platform::ThreadUtils::ThreadIdToStr(Platform::GetCurrentThreadID());
        EXPECT_EQ(ESS::CurrentThreadInfo(), "main (" + id + ")");

        std::string other;
        std::string otherId;
        std::thread t([&] {
            other = ESS::CurrentThreadInfo();
            otherId = Platform::ThreadUtils::ThreadIdToStr(Platform::GetCurrentThreadID());
        });
        t.join();
        EXPECT_EQ(other, otherId);
        // The id is a decimal number without a leading zero, so an id of 0 fails too.
        EXPECT_THAT(otherId, testing::MatchesRegex("[1-9][0-9]*"));
    }
}
