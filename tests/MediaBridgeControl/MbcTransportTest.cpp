/*
 * Pins down the small value types that describe a control transport: its state with text and
 * details, the enum behind that state, and the variant that carries a client transport's argument.
 * The checks work on plain objects, so no transport or thread is started. Expected strings are
 * compared exactly, which makes a change to an enum name or to the joining space show up here.
 */
#include "MediaBridgeControl/MbcTransport.h"

#include <string>
#include <typeinfo>
#include <vector>

#include <boost/variant/get.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "MediaBridgeControl/MbcClientTransp.h"
#include "QmMeta/SmartEnum.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using MediaBridgeControl::ClientMbcTranspArg;
    using MediaBridgeControl::MbcTranspState;
    using MediaBridgeControl::TranspState;
    using testing::ElementsAre;

    // One row of the table below: state and text go in through the constructor, details by
    // assignment, and expected is what ToString must then return.
    struct ToStringCase
    {
        TranspState::EnumType state;
        std::wstring text;
        std::wstring details;
        std::wstring expected;
    };

    TEST(MbcTranspStateTest, ToStringShowsTheNameAndADifferentTextButNeverDetails)
    {
        const std::vector<ToStringCase> cases = {
            {TranspState::Connected, L"", L"", L"Connected"},
            {TranspState::Disconnected, L"Disconnected by user", L"", L"Disconnected Disconnected by user"},
            // A text equal to the name is not repeated ...
            {TranspState::FatalError, L"FatalError", L"", L"FatalError"},
            {TranspState::Disconnected, L"Disconnected", L"rtt 5", L"Disconnected"},
            // ... but only an exact match counts, and only against its own name.
            {TranspState::Connected, L"connected", L"", L"Connected connected"},
            {TranspState::Connected, L"FatalError", L"", L"Connected FatalError"},
            {TranspState::FatalError, L"Can't listen", L"port 5060 busy", L"FatalError Can't listen"},
            {TranspState::Connected, L"", L"sent 10 recv 20", L"Connected"},
            {TranspState::Disconnected, L"sock error: \u0441\u0431\u043e\u0439", L"",
             L"Disconnected sock error: \u0441\u0431\u043e\u0439"},
        };
        for (const ToStringCase& c : cases)
        {
            // The label is the expected string, which is not unique: "Connected" stands for both
            // the row with all fields empty and the row with details "sent 10 recv 20".
            SCOPED_TRACE(Utils::WstringToUtf8(c.expected));
            MbcTranspState s(c.state, c.text);
            s.details = c.details;
            EXPECT_EQ(c.expected, s.ToString());
        }
    }

    TEST(MbcTranspStateTest, DefaultIsDisconnectedWithoutTextAndCopiesCarryEveryField)
    {
        const MbcTranspState empty;
        EXPECT_EQ(TranspState::Disconnected, empty.state.CastToInt());
        EXPECT_TRUE(empty.text.empty());
        EXPECT_TRUE(empty.details.empty());

        const MbcTranspState noText(TranspState::Connected);
        EXPECT_EQ(TranspState::Connected, noText.state.CastToInt());
        EXPECT_TRUE(noText.text.empty());

        MbcTranspState s(TranspState::FatalError, L"Can't listen");
        EXPECT_TRUE(s.details.empty());
        s.details = L"stats";
        // Copied only after details was assigned, so a copy that dropped the field would give L""
        // instead of L"stats" below.
        const MbcTranspState copy(s);
        EXPECT_EQ(TranspState::FatalError, copy.state.CastToInt());
        EXPECT_EQ(L"Can't listen", copy.text);
        EXPECT_EQ(L"stats", copy.details);
    }

    TEST(TranspStateTest, TableHoldsTheThreeStatesAndRejectsAnyOtherInteger)
    {
        TranspState state;
        EXPECT_EQ("Disconnected", state.ToString());
        EXPECT_THAT(QmMeta::SmartEnumValues(state), ElementsAre("Disconnected", "Connected", "FatalError"));
        // The order matters: the last pass leaves state at 2, and the checks after the loop rely
        // on that being FatalError.
        for (int value : {0, 1, 2})
        {
            ASSERT_TRUE(state.FromInt(value, false));
            EXPECT_EQ(value, state.CastToInt());
        }

        // With false as second argument a bad value is reported by the return value, with true by
        // an exception; either way the earlier state must survive.
        EXPECT_FALSE(state.FromInt(3, false));
        EXPECT_EQ(TranspState::FatalError, state.CastToInt());
        try
        {
            state.FromInt(3, true);
            ADD_FAILURE() << "3 was taken";
        }
        catch (const QmMeta::SmartEnum::ConvertionException& e)
        {
            // The type name from typeid differs between compilers, so the expected message is
            // built at run time.
            EXPECT_EQ(ESS::ToWide(std::string("Enum (") + typeid(TranspState).name() + ") value 3 is not valid."),
                      e.Message());
        }
        EXPECT_EQ(TranspState::FatalError, state.CastToInt());
    }

    TEST(ClientMbcTranspArgTest, DefaultHoldsNoneArg)
    {
        const ClientMbcTranspArg arg;
        // Given a pointer, boost::get returns null on a type mismatch instead of throwing, so
        // non-null proves which alternative is held.
        EXPECT_NE(nullptr, boost::get<MediaBridgeControl::NoneArg>(&arg));
    }
}
