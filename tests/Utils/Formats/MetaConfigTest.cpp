/*
 * Checks the reading of "name = value" lines and the schema that carries them into typed
 * variables. MetaConfigLoader strips comments, joins continued lines and yields pairs in file
 * order; MetaConfig holds variables registered with Add, is closed by Complete, and only then may
 * load, save or list. The loader and the schema each have their own setting for ignoring case, and
 * the tests mix them to show which one decides. Most checks are tables of lines with the expected
 * pairs, message or variable values, and the last test runs each misuse in a child process that
 * must be killed.
 */
#include "Utils/Formats/MetaConfig.h"

#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"

namespace MetaConfigTesting
{
    namespace
    {
        using testing::HasSubstr;
        using testing::KilledBySignal;

        using NamedValues = std::vector<std::pair<QString, QString>>;

        // Decodes UTF-8, so a row can give letters outside ASCII as bytes and still test how their
        // case is compared.
        Utils::StringList Lines(const std::vector<const char*>& lines)
        {
            Utils::StringList list;
            for (const char* line : lines)
                list.append(QString::fromUtf8(line));
            return list;
        }

        // Keeps the loader's order and its empty names and values, so a comparison covers order
        // and number as well as content.
        NamedValues PairsOf(const Utils::MetaConfigLoader& loader)
        {
            NamedValues pairs;
            for (std::size_t i = 0; i < loader.Size(); ++i)
                pairs.emplace_back(loader.NameAt(i), loader.ValueAt(i));
            return pairs;
        }

        // Ends each line with a bar, so that blank lines and blanks at the end show in a failure
        // message.
        std::string Text(const std::vector<const char*>& lines)
        {
            std::string text;
            for (const char* line : lines)
                text += std::string(line) + "|";
            return text;
        }

        struct LoadCase
        {
            std::vector<const char*> lines;
            // In file order; a setting spread over several lines makes one pair.
            NamedValues pairs;
        };

        TEST(MetaConfigLoaderTest, ReadsPairsWithCommentsAndContinuations)
        {
            // The comment mark is cut first, wherever it stands: the url row keeps only http: and
            // quotes give no protection, as the q row shows. Then the first '=' splits the line,
            // so "k = a=b=" has the value a=b=. An empty name is accepted here, and a mark on the
            // last line just ends the setting.
            const std::vector<LoadCase> cases = {
                {{}, {}},
                {{"", "  \t", "// note", "  a  =  1  // c", "b=x y"}, {{"a", "1"}, {"b", "x y"}}},
                {{"flag = t\\", "rue"}, {{"flag", "true"}}},
                // Each piece is trimmed and the pieces are joined with nothing between.
                {{"a = x \\", "  y \\ ", " z"}, {{"a", "xyz"}}},
                // A lone mark with a comment adds nothing and keeps continuing;
                // empty and comment lines inside a continuation change nothing.
                {{"a = x\\", "\\ // c", "", "// c", "y"}, {{"a", "xy"}}},
                // A continuation line with '=' ends the pending setting.
                {{"a = 1\\", "b = 2", "c = 3"}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
                {{"a = 1\\", "2\\"}, {{"a", "12"}}},
                {{"a = 1\\"}, {{"a", "1"}}},
                {{"url = http://host/x"}, {{"url", "http:"}}},
                {{"k = a=b=", "q = \"x // y\""}, {{"k", "a=b="}, {"q", "\"x"}}},
                {{"a =", "= v"}, {{"a", ""}, {"", "v"}}},
                {{"Name = 1", "NAME = 2"}, {{"Name", "1"}, {"NAME", "2"}}},
            };
            for (const LoadCase& c : cases)
            {
                // With case not ignored, Name and NAME in the last row are two settings and not a
                // repeat.
                const Utils::MetaConfigLoader loader(Lines(c.lines), false);
                EXPECT_EQ(c.pairs, PairsOf(loader)) << Text(c.lines);
            }
        }

        struct ErrorCase
        {
            std::vector<const char*> lines;
            // Passed to the loader, where it decides if two names that differ only in case are a
            // repeat.
            bool ignoreCase;
            bool duplicate; // else a syntax error
            // The line's number, counted from 1 with blank lines included, then its text with
            // blanks and comments untouched.
            std::wstring message;
        };

        TEST(MetaConfigLoaderTest, ErrorsNameTheLineAsWritten)
        {
            // A line fails when it has no '=' left after its comment is cut and no setting is
            // waiting to be continued, as with "a // b = c". In the row with "a = 2" after a mark,
            // the '=' starts a new setting, so the line is a repeat of a and not a piece of its
            // value. The last row shows that ignoring case reaches beyond ASCII.
            const std::vector<ErrorCase> cases = {
                {{"", "a = 1", "   junk  "}, false, false, L"Line 3:    junk  "},
                {{"\\"}, false, false, L"Line 1: \\"},
                {{"a // b = c"}, false, false, L"Line 1: a // b = c"},
                // The mark ends the value; the next line is no piece of it.
                {{"a = 1", "2\\"}, false, false, L"Line 2: 2\\"},
                {{"a = 1", "b = 2", "\ta = 3 // again"}, false, true, L"Line 3: \ta = 3 // again"},
                {{"a = 1\\", "a = 2"}, false, true, L"Line 2: a = 2"},
                {{"Name = 1", "", "NAME = 2"}, true, true, L"Line 3: NAME = 2"},
                {{"\xd0\xaf = 1", "\xd1\x8f = 2"}, true, true, L"Line 2: \u044f = 2"},
            };
            for (const ErrorCase& c : cases)
            {
                try
                {
                    const Utils::MetaConfigLoader loader(Lines(c.lines), c.ignoreCase);
                    // Reached only if the constructor accepts the lines; without it such a row
                    // would pass unnoticed.
                    ADD_FAILURE() << "no exception: " << Text(c.lines);
                }
                catch (const Utils::MetaConfigLoader::DuplicateName& e)
                {
                    EXPECT_TRUE(c.duplicate) << Text(c.lines);
                    EXPECT_EQ(c.message, e.Message());
                }
                catch (const Utils::MetaConfigLoader::SyntaxError& e)
                {
                    EXPECT_FALSE(c.duplicate) << Text(c.lines);
                    EXPECT_EQ(c.message, e.Message());
                }
            }
        }

        // The second argument decides for each call, whatever the loader was built with: this
        // loader is exact and still finds testNAME when asked to ignore case. A part of a name,
        // such as Test, is no match.
        TEST(MetaConfigLoaderTest, NameExistsComparesUpperCasedOnlyWhenAsked)
        {
            const Utils::MetaConfigLoader loader(Lines({"TestName = x"}), false);
            EXPECT_TRUE(loader.NameExists("TestName", false));
            EXPECT_FALSE(loader.NameExists("testname", false));
            EXPECT_TRUE(loader.NameExists("testNAME", true));
            EXPECT_FALSE(loader.NameExists("Test", true));
        }

        // ---------------------------------------------------------------------

        // The three kinds of field, set to values no text below uses.
        class MetaConfigTest : public testing::Test
        {
        protected:
            explicit MetaConfigTest(bool ignoreCase = false) : m_schema(ignoreCase)
            {
                // Add ties the schema to the member itself, so a later load writes straight into
                // it. The calls must come before Complete, and their order is the order of saving
                // and listing.
                m_schema.Add(m_text, "Text", "a text");
                // An empty description leaves out the comment when saving and the dashes when
                // listing.
                m_schema.Add(m_number, "Number", "");
                m_schema.Add(m_flag, "Flag", "on or off");
                m_schema.Complete();
            }

            void Load(const std::vector<const char*>& lines)
            {
                // The loader ignores case and the schema, by default, does not. A name in the
                // wrong case therefore passes the loader and is refused by the schema.
                m_schema.LoadFrom(Utils::MetaConfigLoader(Lines(lines), true));
            }

            // Returns the message of the expected exception. An exception of another type goes on
            // to the test framework, which fails the test.
            template <class TException> std::wstring LoadFails(const std::vector<const char*>& lines)
            {
                try
                {
                    Load(lines);
                }
                catch (const TException& e)
                {
                    return e.Message();
                }
                ADD_FAILURE() << "no exception: " << Text(lines);
                // The failure is already recorded; the empty text only lets the test go on to its
                // other checks.
                return std::wstring();
            }

            QString m_text = "initial";
            int m_number = 5;
            bool m_flag = true;
            // Declared after the variables it writes to, so it is destroyed before them.
            Utils::MetaConfig m_schema;
        };

        TEST_F(MetaConfigTest, LoadSetsTheNamedFieldsOnly)
        {
            Load({"Number = -42", "Flag = f"});
            EXPECT_EQ("initial", m_text);
            EXPECT_EQ(-42, m_number);
            EXPECT_FALSE(m_flag);

            Load({"Text =  two  words ", "Flag = t\\", "rue"});
            // Blanks at the ends are trimmed, but the two inside the value stay.
            EXPECT_EQ("two  words", m_text);
            // Still the number from the first load: a load does not put fields it doesn't name
            // back to their start values.
            EXPECT_EQ(-42, m_number);
            EXPECT_TRUE(m_flag);
        }

        TEST_F(MetaConfigTest, BoolAcceptsSixWordsInAnyCase)
        {
            const std::vector<std::pair<const char*, bool>> cases = {
                {"1", true},  {"TRUE", true},   {"true", true},   {"tRuE", true},   {"T", true},  {"t", true},
                {"0", false}, {"FALSE", false}, {"false", false}, {"fAlSe", false}, {"F", false}, {"f", false},
            };
            for (const auto& c : cases)
            {
                // Starts from the opposite value, so a set that did nothing would be caught.
                m_flag = !c.second;
                ASSERT_NO_THROW(m_schema.FindByName("Flag", false)->set(c.first)) << c.first;
                EXPECT_EQ(c.second, m_flag) << c.first;
            }
        }

        TEST_F(MetaConfigTest, BadValuesThrowWithTheirText)
        {
            struct Case
            {
                const char* line;
                // A bad bool is quoted in upper case, so yes gives YES, while a bad number is
                // quoted as written.
                std::wstring message;
                // Values of the two fields after the failure. 2147483648 is one more than a 32-bit
                // int can hold, and 0x10 fails because hexadecimal is not read.
                int number;
                bool flag;
            };
            // A failed number leaves 0 behind; a failed bool keeps its value.
            const std::vector<Case> cases = {
                {"Number = 12x", L"String: 12x", 0, true},   {"Number = 2147483648", L"String: 2147483648", 0, true},
                {"Number = 0x10", L"String: 0x10", 0, true}, {"Number =", L"String: ", 0, true},
                {"Flag = yes", L"String: YES", 5, true},     {"Flag = 2", L"String: 2", 5, true},
                {"Flag = ", L"String: ", 5, true},
            };
            for (const Case& c : cases)
            {
                // The fixture lives through the whole table, so both fields are set afresh;
                // otherwise the 0 left by a bad number would spoil the next row.
                m_number = 5;
                m_flag = true;
                EXPECT_EQ(c.message, LoadFails<Utils::MetaConfig::BadConversion>({c.line})) << c.line;
                EXPECT_EQ(c.number, m_number) << c.line;
                EXPECT_EQ(c.flag, m_flag) << c.line;
            }
        }

        TEST_F(MetaConfigTest, FieldsSetBeforeAFailureKeepTheirValues)
        {
            // Pairs are applied one by one in file order, with no check ahead and nothing undone.
            // Text is set, Extra stops the load, and Number = 7 is never reached, so the number is
            // still 5.
            EXPECT_EQ(L"Extra",
                      LoadFails<Utils::MetaConfig::UnknownFieldName>({"Text = new", "Extra = 1", "Number = 7"}));
            EXPECT_EQ("new", m_text);
            EXPECT_EQ(5, m_number);

            EXPECT_EQ(L"String: X",
                      LoadFails<Utils::MetaConfig::BadConversion>({"Number = 9", "Flag = x", "Text = z"}));
            EXPECT_EQ(9, m_number);
            // Comes from the first load: the bad Flag stopped the second one before Text = z.
            EXPECT_EQ("new", m_text);
        }

        TEST_F(MetaConfigTest, NamesAreExactUnlessTheSchemaIgnoresCase)
        {
            EXPECT_EQ(L"TEXT", LoadFails<Utils::MetaConfig::UnknownFieldName>({"TEXT = x"}));
            // As with the loader, the argument decides for this call only, and a name not found
            // gives a null pointer.
            EXPECT_EQ(nullptr, m_schema.FindByName("number", false));
            EXPECT_NE(nullptr, m_schema.FindByName("number", true));

            QString value;
            Utils::MetaConfig schema(true);
            schema.Add(value, "LogFileName", "");
            schema.Complete();
            // The loader is exact here and the name still matches, so the schema's own setting
            // decides how names are looked up.
            schema.LoadFrom(Utils::MetaConfigLoader(Lines({"LOGFILEname = x.log"}), false));
            EXPECT_EQ("x.log", value);
        }

        TEST(MetaConfigCaseTest, DifferentCaseIsAnotherNameInAnExactSchema)
        {
            int a = 0;
            bool b = false;
            Utils::MetaConfig schema(false);
            schema.Add(a, "name", "");
            schema.Add(b, "NAME", "");
            schema.Complete();
            // The lines come in the opposite order to the Add calls, so only the names can match
            // them. A mix-up would show, since 2 is no valid bool.
            schema.LoadFrom(Utils::MetaConfigLoader(Lines({"NAME = 1", "name = 2"}), false));
            EXPECT_EQ(2, a);
            EXPECT_TRUE(b);
        }

        TEST_F(MetaConfigTest, SavedLinesAndListing)
        {
            m_text = "val";
            m_number = -3;
            m_flag = false;
            Utils::StringList saved = Lines({"kept"});
            // Appends one line for each field and leaves what is in the list, here "kept", in
            // place.
            m_schema.SaveTo(saved);
            EXPECT_EQ(Lines({"kept", "Text = val // a text", "Number = -3", "Flag = false // on or off"}), saved);
            EXPECT_EQ("Text (string) -- a text\nNumber (integer)\nFlag (boolean) -- on or off\n",
                      m_schema.ListAllFields());

            // The saved form reads back; descriptions go as comments.
            saved.removeFirst();
            // All three are moved off the saved values, so the checks after the load can pass only
            // if it really writes them. The line "kept" had to go first, because without '=' it
            // would be a syntax error.
            m_text = "other";
            m_number = 1;
            m_flag = true;
            m_schema.LoadFrom(Utils::MetaConfigLoader(saved, false));
            EXPECT_EQ("val", m_text);
            EXPECT_EQ(-3, m_number);
            EXPECT_FALSE(m_flag);

            const Utils::IConfigField& field = *m_schema.FindByName("Text", false);
            EXPECT_EQ("a text", field.getDescription());
            EXPECT_EQ("val", field.get());
        }

        // ---------------------------------------------------------------------

        TEST(MetaConfigDeathTest, MisuseIsFatal)
        {
            struct Case
            {
                // Holds the code unrun, so that building the table is harmless and each misuse
                // happens only inside its child process.
                std::function<void()> misuse;
                const char* condition;
            };
            // The rows cover completing twice, adding after Complete, using a schema before
            // Complete, a repeated name and an empty name. The repeat is one only because that
            // schema ignores case; an exact schema takes name and NAME as two fields.
            const std::vector<Case> cases = {
                {[]
                 {
                     Utils::MetaConfig schema(false);
                     schema.Complete();
                     schema.Complete();
                 },
                 "!m_completed"},
                {[]
                 {
                     int value = 0;
                     Utils::MetaConfig schema(false);
                     schema.Complete();
                     schema.Add(value, "a", "");
                 },
                 "!m_completed"},
                {[]
                 {
                     Utils::MetaConfig schema(false);
                     schema.LoadFrom(Utils::MetaConfigLoader(Utils::StringList(), false));
                 },
                 "m_completed"},
                {[]
                 {
                     Utils::MetaConfig schema(false);
                     Utils::StringList lines;
                     schema.SaveTo(lines);
                 },
                 "m_completed"},
                {[] { Utils::MetaConfig(false).ListAllFields(); }, "m_completed"},
                {[]
                 {
                     int a = 0;
                     bool b = false;
                     Utils::MetaConfig schema(true);
                     schema.Add(a, "name", "");
                     schema.Add(b, "NAME", "");
                 },
                 "FindByName(name, m_namesIgnoreCase) == 0"},
                {[]
                 {
                     QString text;
                     Utils::MetaConfig schema(false);
                     schema.Add(text, "", "");
                 },
                 "name.size() > 0"},
            };
            // A failed check ends the process with SIGTERM after writing its condition to the
            // error output, and both are compared. The child's death leaves this process free to
            // go on to the next row.
            for (const Case& c : cases)
                EXPECT_EXIT(c.misuse(), KilledBySignal(SIGTERM), HasSubstr(FatalMessage(c.condition))) << c.condition;
        }
    } // namespace
} // namespace MetaConfigTesting
