/*
 * Checks what a result object keeps about a success or a failure, how the failure is put into
 * text, and how it travels inside an exception. The fixture replaces the global stack trace hook
 * with a numbered fake, so a test can tell both that a trace was taken and how often. Err() of the
 * typed result gives the error value, while ResultBase::Err() gives the shared error object with
 * its message, location and trace. Reading the wrong side of a result is fatal and is tested in a
 * child process.
 */
#include <csignal>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "ESS/ExceptionHooks.h"
#include "Platform/TypeName.h"
#include "Support/FatalText.h"
#include "Support/HookLog.h"
#include "Utils/Base/Result.h"
#include "Utils/Text/StringConv.h"

namespace
{
    namespace ResultCases
    {
        using IntRes = Utils::ResultT<int, std::wstring>;
        using StrResult = Utils::Result<std::wstring>;

        // Numbers the traces it hands out, so a test can tell when one was taken.
        class CountingTrace : public ESS::IExceptionStackTrace
        {
        public:
            // Installs itself as the global hook and remembers the previous one for the destructor
            // to put back. Nested instances therefore have to be destroyed in reverse order of
            // creation.
            CountingTrace() : m_saved(ESS::g_pExceptionStackTraceHook) { ESS::g_pExceptionStackTraceHook = this; }
            ~CountingTrace() override { ESS::g_pExceptionStackTraceHook = m_saved; }
            // The global hook points at this very object and the saved one is to be restored once,
            // so copies are ruled out.
            CountingTrace(const CountingTrace&) = delete;
            CountingTrace& operator=(const CountingTrace&) = delete;

            // Numbers start at 1 and move only when there is text: the first call ends in " #1",
            // the next in " #2". An empty text is returned as it is, without counting.
            std::string GetStackTrace(const ESS::BaseException&) override
            {
                return m_text.empty() ? m_text : m_text + " #" + std::to_string(++m_count);
            }

            void SetText(const std::string& text) { m_text = text; }

        private:
            ESS::IExceptionStackTrace* m_saved;
            std::string m_text = "frame a\nframe b";
            int m_count = 0;
        };

        // Built from typeid at run time, so the expected texts hold whatever name the compiler
        // gives std::wstring.
        std::wstring TypePart()
        {
            return L"UResult<" + Utils::WidenBytes(Platform::FormatTypeidName(typeid(std::wstring).name())) + L">: ";
        }

        class ResultTest : public testing::Test
        {
        protected:
            // A member of the fixture, so the hook is in place before the test body starts and the
            // numbering begins anew for each test.
            CountingTrace m_trace;
        };

        TEST_F(ResultTest, SuccessHoldsTheValue)
        {
            IntRes res(41);
            EXPECT_TRUE(res.Ok());
            ++res.Val();
            const IntRes& constRes = res;
            EXPECT_EQ(42, constRes.Val());
        }

        TEST_F(ResultTest, FailureKeepsWhereAndWhenItWasMade)
        {
            const ESS::CppLocation where = ESS_LOCATION;
            const IntRes res(L"no digits", where, L"line 3");
            ASSERT_FALSE(res.Ok());
            EXPECT_EQ(L"no digits", res.Err());

            const Utils::ResultBase::IError& error = res.ResultBase::Err();
            EXPECT_EQ(L"line 3", error.Msg());
            EXPECT_EQ(where.line, error.Location().line);
            EXPECT_STREQ(where.file, error.Location().file);
            EXPECT_EQ(L"frame a\nframe b #1", error.StackTrace());

            const IntRes copy = res;
            // The copy points to the same error object and does not ask the hook again; a second
            // request would have ended in #2.
            EXPECT_EQ(&error, &copy.ResultBase::Err()) << "copies share the error";
            EXPECT_EQ(L"frame a\nframe b #1", copy.ResultBase::Err().StackTrace()) << "taken once, when made";
        }

        TEST_F(ResultTest, ErrorTextHasOnlyThePartsThatExist)
        {
            const ESS::CppLocation where = ESS_LOCATION;
            const std::wstring whereText = Utils::WidenBytes(where.ToString());

            // The parts follow in a fixed order: type, error value, message in quotes, location
            // after " @ ", then the trace under its heading.
            const StrResult full(L"bad", where, L"why");
            EXPECT_EQ(TypePart() + L"bad 'why' @ " + whereText + L"\n*Stack trace*\nframe a\nframe b #1",
                      full.ResultBase::Err().ToString());

            m_trace.SetText("");
            const StrResult bare(L"bad", ESS::CppLocation(), L"");
            EXPECT_EQ(TypePart() + L"bad", bare.ResultBase::Err().ToString());
        }

        TEST_F(ResultTest, ThrowOnFailCarriesTheFailureTextTheValueAndTheError)
        {
            // Collects the messages of the exceptions raised while it is alive, so it has to be
            // created before the first throw; they are compared in order after the loop.
            HookLog<StrResult::Exception> hooks;
            const StrResult res(L"bad", ESS::CppLocation(), L"");
            const std::wstring errorText = res.ResultBase::Err().ToString();

            struct Case
            {
                std::wstring text;
                std::wstring message;
            };
            const Case cases[] = {
                {L"", L"Failed result\n" + errorText},
                {L"loading", L"Failed result 'loading'\n" + errorText},
            };
            for (const Case& c : cases)
            {
                const ESS::CppLocation caller = ESS_LOCATION;
                try
                {
                    res.ResultBase::Err().ThrowOnFail(caller, c.text, res);
                    ADD_FAILURE() << "no exception";
                }
                catch (const StrResult::Exception& e)
                {
                    EXPECT_EQ(c.message, e.Message());
                    EXPECT_EQ(caller.line, e.GetLocation().line);
                    ASSERT_TRUE(e.Value().has_value());
                    EXPECT_EQ(L"bad", *e.Value());
                    // Comparing addresses shows that the exception shares the error of the result
                    // and does not duplicate it.
                    EXPECT_EQ(&res.ResultBase::Err(), &e.GetResult().Err());
                    EXPECT_FALSE(e.Stack().empty());
                }
            }
            EXPECT_EQ((std::vector<std::wstring>{cases[0].message, cases[1].message}), hooks.messages);
            // The exceptions carry a stack of their own; the trace stored in the result is still
            // the first one.
            EXPECT_EQ(L"frame a\nframe b #1", res.ResultBase::Err().StackTrace());
        }

        TEST_F(ResultTest, ExceptionFromAResultAloneHasNoValue)
        {
            const StrResult::Exception e{Utils::ResultBase()};
            EXPECT_TRUE(e.Message().empty());
            EXPECT_EQ(nullptr, e.GetLocation().file);
            EXPECT_FALSE(e.Value().has_value());
            EXPECT_TRUE(e.GetResult().Ok());
            // Number 1 here also shows that building the exception from a bare result took no
            // trace.
            EXPECT_EQ("frame a\nframe b #1", StrResult::Exception::CaptureStackTrace());
        }

        TEST_F(ResultTest, ValOfAFailureIsFatalWithTheFailureText)
        {
            const IntRes res(L"no digits", ESS_LOCATION, L"line 3");
            // The same wording as ThrowOnFail without a text. It is assembled before the child
            // starts, with the trace already taken when res was made.
            const std::wstring text = L"Failed result\n" + res.ResultBase::Err().ToString();
            EXPECT_EXIT(res.Val(), testing::KilledBySignal(SIGTERM), FatalText(Utils::WstringToUtf8(text)));
        }

        TEST_F(ResultTest, ReadingTheErrorOfASuccessIsFatal)
        {
            const IntRes res(1);
            // The two Err() functions guard different members, so each has its own text: m_pError
            // for the typed value, m_error for the base's error object.
            EXPECT_EXIT(res.Err(), testing::KilledBySignal(SIGTERM), FatalText("m_pError"));
            EXPECT_EXIT(res.ResultBase::Err(), testing::KilledBySignal(SIGTERM), FatalText("m_error"));
        }
    }
}
