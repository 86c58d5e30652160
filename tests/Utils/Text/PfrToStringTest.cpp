#include "Utils/Text/PfrToString.h"

#include <QTextCodec>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/CommaLocale.h"
#include "Support/FatalText.h"
#include "Support/ScopedCtype.h"
#include "Support/ScopedTempDir.h"

namespace PfrSample
{
    enum class Mode
    {
        Relative,
        Absolute,
        Unnamed,
    };

    inline const char* PfrEnumName(Mode mode)
    {
        switch (mode)
        {
        case Mode::Relative:
            return "Relative";
        case Mode::Absolute:
            return "Absolute";
        default:
            return nullptr;
        }
    }

    struct Value
    {
        std::wstring m_name;
        Mode m_mode;
        double m_value;
    };

    struct Item
    {
        int m_a;
        int m_b;
        int m_c;
        Value m_value;
        int m_end;
    };

    struct Record
    {
        std::string m_name;
        int m_year;
        std::vector<Item> m_items;
        int m_end;
    };

    template <class F> void PfrVisit(const Value& r, F&& f)
    {
        f(r.m_name, r.m_mode, r.m_value);
    }

    template <class F> void PfrVisit(const Item& r, F&& f)
    {
        f(r.m_a, r.m_b, r.m_c, r.m_value, r.m_end);
    }

    template <class F> void PfrVisit(const Record& r, F&& f)
    {
        f(r.m_name, r.m_year, r.m_items, r.m_end);
    }

    // Fields of the other kinds the dump takes.
    struct Mixed
    {
        std::vector<int> m_empty;
        std::wstring m_quoted;
        long long m_big;
        unsigned m_unsigned;
        float m_float;
    };

    template <class F> void PfrVisit(const Mixed& r, F&& f)
    {
        f(r.m_empty, r.m_quoted, r.m_big, r.m_unsigned, r.m_float);
    }
} // namespace PfrSample

namespace PfrSample
{
    namespace
    {
        using testing::HasSubstr;
        using testing::KilledBySignal;

        const Utils::Pfr::Options c_oneLine = {0, L""};
        const Utils::Pfr::Options c_severalLines = {1, L":.1f"};

        Record Sample()
        {
            return {"Name",
                    1978,
                    {{1, 2, 3, {L"x1", Mode::Absolute, 0.01}, 0}, {0, 1, 1, {L"m0", Mode::Relative, -3.19}, 0}},
                    0};
        }

        const wchar_t* const c_sampleOneLine = L"{ 'Name', 1978, [ { 1, 2, 3, { 'x1', Absolute, 0.01 }, 0 }, "
                                               L"{ 0, 1, 1, { 'm0', Relative, -3.1899999999999999 }, 0 } ], 0 }";

        std::wstring SampleSeveralLines()
        {
            const std::vector<std::wstring> lines = {
                L"{",
                L"    'Name', ",
                L"    1978, ",
                L"    [",
                L"        {",
                L"            1, ",
                L"            2, ",
                L"            3, ",
                L"            {",
                L"                'x1', ",
                L"                Absolute, ",
                L"                0.0",
                L"            }, ",
                L"            0",
                L"        }, ",
                L"        {",
                L"            0, ",
                L"            1, ",
                L"            1, ",
                L"            {",
                L"                'm0', ",
                L"                Relative, ",
                L"                -3.2",
                L"            }, ",
                L"            0",
                L"        }",
                L"    ], ",
                L"    0",
                L"}",
            };
            std::wstring text;
            for (const std::wstring& line : lines)
                text += line + L"\n";
            return text;
        }

        // Keeps what the dump hands over.
        class CollectOutput : public Utils::FmtOutput
        {
        public:
            void Output(const std::string& text) override { m_narrow.push_back(text); }
            void Output(const std::wstring& text) override { m_wide.push_back(text); }

            std::vector<std::string> m_narrow;
            std::vector<std::wstring> m_wide;
        };

        TEST(PfrTest, SampleRecordInBothLayouts)
        {
            EXPECT_EQ(c_sampleOneLine, Utils::Pfr::ToText(Sample(), c_oneLine));
            EXPECT_EQ(SampleSeveralLines(), Utils::Pfr::ToText(Sample(), c_severalLines));
        }

        TEST(PfrTest, NumbersDoNotFollowTheNumericLocale)
        {
            const ScopedCommaNumericLocale comma;
            SONVALE_NEED_COMMA_LOCALE(comma);
            EXPECT_EQ(c_sampleOneLine, Utils::Pfr::ToText(Sample(), c_oneLine));
            EXPECT_EQ(SampleSeveralLines(), Utils::Pfr::ToText(Sample(), c_severalLines));
        }

        TEST(PfrTest, ToStringHandsTheWholeTextToTheOutputOnce)
        {
            CollectOutput out;
            Utils::Pfr::ToString(Sample(), c_oneLine, out);
            EXPECT_EQ(std::vector<std::wstring>{c_sampleOneLine}, out.m_wide);
            EXPECT_TRUE(out.m_narrow.empty());
        }

        TEST(PfrTest, OtherFieldKinds)
        {
            const Mixed mixed = {{}, L"a'b", -9000000000LL, 4000000000u, 0.5f};
            EXPECT_EQ(L"{ [  ], 'a'b', -9000000000, 4000000000, 0.5 }", Utils::Pfr::ToText(mixed, c_oneLine));
            EXPECT_EQ(L"{\n    [\n    ], \n    'a'b', \n    -9000000000, \n    4000000000, \n    0.5\n}\n",
                      Utils::Pfr::ToText(mixed, c_severalLines));
        }

        TEST(PfrTest, FloatingPointFormats)
        {
            struct Case
            {
                double value;
                std::wstring format;
                std::wstring text;
            };
            const std::vector<Case> cases = {
                {0.1, L"", L"0.10000000000000001"},   {0.1, L":.1f", L"0.1"},   {0.01, L":.1f", L"0.0"},
                {-3.19, L"", L"-3.1899999999999999"}, {1.0, L"", L"1"},         {1.0, L":.3f", L"1.000"},
                {1234.5, L":e", L"1.234500e+03"},     {2.5, L":>6", L"   2.5"}, {2.5, L"", L"2.5"},
            };
            for (const Case& c : cases)
                EXPECT_EQ(c.text, Utils::Pfr::details::Conv<double>(c.value, {0, c.format})) << c.format;
        }

        TEST(PfrTest, FormatsTheLibraryRejectsThrowItsError)
        {
            for (const wchar_t* format : {L":q", L":.1f}", L":{", L"x", L":d"})
            {
                EXPECT_THROW(Utils::Pfr::details::Conv<double>(1.0, {0, format}), fmt::format_error) << format;
                EXPECT_THROW(Utils::Pfr::ToText(Sample(), {1, format}), fmt::format_error) << format;
            }
        }

        TEST(PfrTest, EnumerationWithoutANameThrows)
        {
            const Value value = {L"v", Mode::Unnamed, 0};
            EXPECT_THROW(Utils::Pfr::ToText(value, c_oneLine), BadLexicalCast);
        }

        TEST(PfrTest, NarrowStringsAreConvertedFromTheLocaleEncoding)
        {
            QTextCodec* pCodec = QTextCodec::codecForName("Windows-1251");
            ASSERT_NE(nullptr, pCodec);
            QTextCodec::setCodecForLocale(pCodec);
            const std::wstring text = Utils::Pfr::details::Conv(std::string("\xdf'"), c_oneLine);
            QTextCodec::setCodecForLocale(nullptr);
            EXPECT_EQ(L"'\u042f''", text);
        }

        TEST(PfrContextTest, ScopesAndValuesInBothLayouts)
        {
            struct Case
            {
                std::int32_t layout;
                std::wstring text;
            };
            // An empty scope, a value after it, and a scope that is not last.
            const std::vector<Case> cases = {
                {0, L"{ [  ], v, ( w ),  }"},
                {2, L"{ [  ], v, ( w ),  }"},
                {1, L"{\n    [\n    ], \n    v, \n    (\n        w\n    ), \n}\n"},
            };
            for (const Case& c : cases)
            {
                Utils::Pfr::Context context({c.layout, L""});
                context.ScopeBegin(L'{');
                context.ScopeBegin(L'[');
                context.ScopeEnd(L']', false);
                context.ValueAdd(L"v", false);
                context.ScopeBegin(L'(');
                context.ValueAdd(L"w", true);
                context.ScopeEnd(L')', false);
                context.ScopeEnd(L'}', true);
                EXPECT_EQ(c.text, context.Text()) << c.layout;
            }
        }

        TEST(PfrContextTest, UnopenedScopeIsCountedOnlyInSeveralLines)
        {
            Utils::Pfr::Context oneLine(c_oneLine);
            oneLine.ScopeEnd(L'}', true);
            EXPECT_EQ(L" }", oneLine.Text());

            EXPECT_EXIT(
                {
                    Utils::Pfr::Context context(c_severalLines);
                    context.ScopeBegin(L'{');
                    context.ScopeEnd(L'}', false);
                    context.ScopeEnd(L'}', true);
                },
                KilledBySignal(SIGTERM), HasSubstr(FatalMessage("m_indentLevel > 0")));
        }

        // std::wcout shares stdout with the narrow output of the test runner, which
        // fixes its orientation; the child gets a fresh stdout for the wide stream.
        TEST(FmtCoutTest, WritesEachTextAsALineOfTheWideStream)
        {
            EXPECT_EXIT(
                {
                    std::string written;
                    {
                        const ScopedTempDir dir;
                        const std::string path = (dir.Path() / "out.txt").string();
                        const ScopedCtype ctype("C.UTF-8");
                        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
                        if (ctype.Ok() && std::freopen(path.c_str(), "w", stdout) != nullptr)
                        {
                            std::wcout.clear();
                            Utils::g_fmtCout.Output(std::wstring(L"wide \u00e9"));
                            Utils::g_fmtCout.Output(std::string("narrow \xc3\xa9"));
                            Utils::g_fmtCout.Output(std::string());
                            Utils::Pfr::ToString(Value{L"x", Mode::Absolute, 0.5}, c_oneLine);
                            std::ifstream in(path, std::ios::binary);
                            written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                        }
                    }
                    std::fprintf(stderr, "[%s]", written.c_str());
                    std::fflush(stderr);
                    std::_Exit(0);
                },
                testing::ExitedWithCode(0), HasSubstr("[wide \xc3\xa9\nnarrow \xc3\xa9\n\n{ 'x', Absolute, 0.5 }\n]"));
        }
    } // namespace
} // namespace PfrSample
