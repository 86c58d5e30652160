/*
 * Fixes the text form of an exception record and the way the record is filled from a standard
 * exception and from ESS::Exception. A record holds a context, a type name as typeid gives it, a
 * message and a stack; ToString joins those present and makes the type name readable.
 */
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Platform/TypeName.h"
#include "Utils/App/ExceptionInfo.h"

namespace
{
    using testing::HasSubstr;

    // The constructor takes only type and message, so context and stack are assigned afterwards.
    Utils::ExceptionInfo Make(const std::wstring& context, const std::string& type, const std::wstring& message,
                              const std::string& stack)
    {
        Utils::ExceptionInfo info(type, message);
        info.context = context;
        info.stack = stack;
        return info;
    }

    TEST(ExceptionInfoTest, ToStringForms)
    {
        // A type without a message, or a message without a type, gets a placeholder for the absent
        // half. With neither, that whole section is left out, so a lone context "c" gives "c; ".
        const struct
        {
            Utils::ExceptionInfo info;
            std::wstring expected;
        } cases[] = {
            {Make(L"", "", L"", ""), L""},
            {Make(L"", "", L"m", ""), L"Exception type [no type information] info 'm'"},
            {Make(L"c", "", L"", ""), L"c; "},
            {Make(L"", "N3ESS9ExceptionE", L"", ""), L"Exception type 'ESS::Exception' info [no info]"},
            {Make(L"ctx", "N3ESS9ExceptionE", L"m", "0 a\n"),
             L"ctx; Exception type 'ESS::Exception' info 'm'\n * stack trace * \n0 a\n"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.info.ToString(), c.expected);
    }

    TEST(ExceptionInfoTest, FromStdExceptionAndFromSystemException)
    {
        const std::runtime_error plain("plain text");
        const Utils::ExceptionInfo fromPlain(plain);
        // The stored type is the raw typeid name; it becomes readable only in ToString.
        EXPECT_EQ(fromPlain.type, typeid(std::runtime_error).name());
        EXPECT_EQ(fromPlain.message, L"plain text");
        EXPECT_TRUE(fromPlain.context.empty());
        EXPECT_TRUE(fromPlain.stack.empty());

        const ESS::Exception ours(L"ours", ESS::CppLocation());
        const Utils::ExceptionInfo fromOurs(ours);
        EXPECT_EQ(fromOurs.type, typeid(ESS::Exception).name());
        EXPECT_EQ(fromOurs.message, ours.WhatMsg());
        EXPECT_THAT(fromOurs.ToString(),
                    HasSubstr(L"Exception type '" +
                              ESS::ToWide(Platform::FormatTypeidName(typeid(ESS::Exception).name())) + L"' info"));
    }
}
