#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "Platform/ThreadId.h"
#include "Platform/TypeName.h"
#include "Utils/Threads/ThreadNames.h"

namespace
{
    using testing::HasSubstr;
    using testing::StartsWith;

    class ParseError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    std::wstring ReadableName(const std::type_info& t)
    {
        return ESS::ToWide(Platform::FormatTypeidName(t.name()));
    }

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
        const std::wstring shown = readable.empty() ? ESS::ToWide(typeid(Local).name()) : ESS::ToWide(readable);
        EXPECT_THAT(e.WhatMsg(), HasSubstr(shown + L" in thread "));
    }

    TEST(ExceptionDescriptionTest, WhatIsCachedUntilStackChanges)
    {
        ESS::Exception e(L"msg", ESS::CppLocation());
        const std::string first = e.what();
        EXPECT_EQ(std::string(e.what()), first);
        EXPECT_EQ(e.what(), e.what()); // same buffer while cached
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
                readThere = ParseError(e).Stack();
            }
        }).join();
        ASSERT_TRUE(caught);
        EXPECT_THAT(readThere, StartsWith("0 "));
        EXPECT_EQ(caught->Stack(), readThere);
        EXPECT_THAT(caught->WhatMsg(), testing::EndsWith(L"\n* Stack trace *\n" + ESS::ToWide(readThere)));
    }

    TEST(ExceptionCopyTest, CopyClonesPayload)
    {
        ESS::Exception original(L"m", ESS::CppLocation(), boost::any(std::vector<int>{1, 2}));
        ESS::Exception copy(original);
        boost::any_cast<std::vector<int>&>(const_cast<boost::any&>(copy.Payload())).push_back(3);
        EXPECT_EQ(boost::any_cast<std::vector<int>>(original.Payload()).size(), 2u);
        EXPECT_EQ(boost::any_cast<std::vector<int>>(copy.Payload()).size(), 3u);
    }

    TEST(ExceptionHierarchyTest, ExceptionCatchesTypedErrorsOnly)
    {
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
        EXPECT_THAT(otherId, testing::MatchesRegex("[1-9][0-9]*"));
    }
}
