/*
 * Runs the INI reader on the shared case table, on lines built in memory and on files written to
 * disk, and checks contents, error texts and fatal misuse. Input starts as Windows-1251 bytes, is
 * decoded to QString and is encoded again on its way into the reader, so results compare byte for
 * byte with what went in. Loaded objects are copied into the table's plain structs before they are
 * compared, and expected exceptions are reduced to their text.
 */
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextCodec>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "Support/FatalText.h"
#include "Support/HookLog.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Formats/IniFileCases.h"
#include "Utils/Formats/StringList.h"

namespace IniFileTest
{
    // std::vector's comparison finds the element operator by argument, so this has to be in the
    // namespace of ExpectedItem; the section operator below relies on it.
    bool operator==(const ExpectedItem& a, const ExpectedItem& b)
    {
        return a.name == b.name && a.value == b.value && a.line == b.line;
    }

    bool operator==(const ExpectedSection& a, const ExpectedSection& b)
    {
        return a.name == b.name && a.items == b.items;
    }

    void PrintTo(const ExpectedItem& item, std::ostream* os)
    {
        *os << "{\"" << item.name << "\", \"" << item.value << "\", " << item.line << "}";
    }

    void PrintTo(const ExpectedSection& section, std::ostream* os)
    {
        *os << "[" << section.name << "] " << testing::PrintToString(section.items);
    }

    // Prints just the row's name, which keeps raw code page bytes out of the test output.
    void PrintTo(const LoadCase& c, std::ostream* os)
    {
        *os << c.name;
    }
}

namespace
{
    using namespace IniFileTest;
    using testing::HasSubstr;
    using testing::KilledBySignal;

    const char* const c_cp1251 = "Windows-1251";

    using LineSource = Utils::IniFile::ContDataSrc<QStringList, Utils::QtIniFile::ConvertFunctor>;

    // For example, Sections | DupItems is 5 and allows headers and repeated items but not repeated
    // sections. Markers and quote character keep their defaults.
    Utils::IniFileConfig ConfigOf(unsigned settings)
    {
        Utils::IniFileConfig config;
        config.m_sectionsAllowed = (settings & Sections) != 0;
        config.m_duplicateSectionsAllowed = (settings & DupSections) != 0;
        config.m_duplicateItemsAllowed = (settings & DupItems) != 0;
        return config;
    }

    // The lines as LoadFromFile would give them from a Windows-1251 file.
    QStringList Decoded(const std::vector<std::string>& lines)
    {
        // Qt owns the codec object, so it is not deleted here. The size is passed along, so
        // decoding does not stop at a zero byte.
        QTextCodec* pCodec = QTextCodec::codecForName(c_cp1251);
        QStringList out;
        for (const std::string& line : lines)
            out.append(pCodec->toUnicode(line.data(), static_cast<int>(line.size())));
        return out;
    }

    // A parse error passes straight through to the caller, and ini then holds whatever was read
    // before the failing line.
    void Load(Utils::IniFile& ini, const QStringList& lines, const Utils::IniFileConfig& config)
    {
        const Utils::QtIniFile::ConvertFunctor conv(c_cp1251);
        LineSource src(lines, conv);
        ini.Load(src, config);
    }

    // Copies names and values out, so the result does not depend on ini afterwards.
    std::vector<ExpectedSection> Contents(const Utils::IniFile& ini)
    {
        std::vector<ExpectedSection> out;
        for (std::size_t s = 0; s < ini.m_sections.Size(); ++s)
        {
            const Utils::IniFileSection& section = *ini.m_sections[s];
            // The section goes in with no items first; the inner loop then fills it through
            // back(), which stays the same element until the next section is added.
            out.push_back({section.m_name, {}});
            for (std::size_t i = 0; i < section.m_items.Size(); ++i)
            {
                const Utils::IniFileItem& item = *section.m_items[i];
                out.back().items.push_back({item.m_name, item.m_value, item.m_line});
            }
        }
        return out;
    }

    // The message of the E that fn throws, checked to carry no payload; empty
    // when fn throws nothing.
    template <class E, class TFn>
    std::wstring MessageOf(TFn fn)
    {
        // Only E and types derived from it are caught, so an exception of another kind fails the
        // test. An empty return means nothing was thrown, which works because the messages
        // expected here are not empty.
        try
        {
            fn();
        }
        catch (const E& e)
        {
            EXPECT_TRUE(e.Payload().empty());
            return e.Message();
        }
        return std::wstring();
    }

    class IniFileLoadTest : public testing::TestWithParam<LoadCase>
    {
    };

    TEST_P(IniFileLoadTest, GivesItsSectionsOrParseError)
    {
        const LoadCase& c = GetParam();
        Utils::QtIniFile ini;
        const std::wstring error =
            MessageOf<Utils::IniFileParseError>([&] { Load(ini, Decoded(c.lines), ConfigOf(c.settings)); });
        // Compared for rows that load as well: both sides are then empty, and an unexpected parse
        // error shows its text.
        EXPECT_EQ(error, ESS::ToWide(c.error));
        if (c.error.empty())
        {
            // Contents are checked only when the load succeeds; what a failed load leaves behind
            // has a test of its own below.
            EXPECT_EQ(Contents(ini), c.sections);
        }
    }

    std::string CaseName(const testing::TestParamInfo<LoadCase>& row)
    {
        return row.param.name;
    }

    INSTANTIATE_TEST_SUITE_P(Cases, IniFileLoadTest, testing::ValuesIn(LoadCases()), CaseName);

    TEST(IniFileTest, FailedLoadKeepsWhatCameBeforeTheFailingLine)
    {
        Utils::QtIniFile ini;
        // "a=3" repeats a name within [s] and duplicates are not allowed, so loading stops at
        // index 3. The two items before it stay and "c=4" is not read.
        EXPECT_THROW(Load(ini, Decoded({"[s]", "a=1", "b=2", "a=3", "c=4"}), ConfigOf(Sections)),
                     Utils::IniFileParseError);
        EXPECT_EQ(Contents(ini), (std::vector<ExpectedSection>{{"s", {{"a", "1", 1}, {"b", "2", 2}}}}));
    }

    TEST(IniFileTest, LookupsAreExactAndGiveTheFirstMatch)
    {
        Utils::QtIniFile ini;
        // Gives four sections: "default" from the item ahead of the first header, then "s", "S"
        // and a second "s". The first "s" holds "a" twice.
        Load(ini, Decoded({"top=0", "[s]", "a=1", "a=2", "empty=", "[S]", "[s]", "a=3"}),
             ConfigOf(Sections | DupSections | DupItems));

        // Has to be an assertion that ends the test, since the next lines index into the sections.
        ASSERT_EQ(ini.m_sections.Size(), 4u);
        EXPECT_EQ(ini.SectionByName("default"), ini.m_sections[0]);
        EXPECT_EQ(ini.SectionByName("s"), ini.m_sections[1]);
        EXPECT_EQ(ini.SectionByName("S"), ini.m_sections[2]);
        EXPECT_EQ(ini.SectionByName("s "), nullptr);
        EXPECT_EQ(ini.SectionByName("DEFAULT"), nullptr);

        // The first of the two "s" sections, the one with a=1, a=2 and empty=; the later a=3 is
        // not reached by name.
        const Utils::IniFileSection& s = *ini.SectionByName("s");
        ASSERT_NE(s.FindItem("a"), nullptr);
        EXPECT_EQ(s.FindItem("a"), s.m_items[0]);
        EXPECT_EQ(s.FindItem("A"), nullptr);
        EXPECT_EQ(s.FindItem(""), nullptr);
        EXPECT_EQ(s.GetItemValue("a"), "1");
        // An item that exists with an empty value wins over the fallback.
        EXPECT_EQ(s.GetItemValue("empty", "fallback"), "");
        EXPECT_EQ(s.GetItemValue("missing", "fallback"), "fallback");
        // An empty fallback is still a fallback. Only the call without one throws for a missing
        // item.
        EXPECT_EQ(s.GetItemValue("missing", ""), "");
        EXPECT_EQ(MessageOf<Utils::IniFileSection::ItemNotFound>([&] { s.GetItemValue("missing"); }),
                  L"Item not found, name missing");
        EXPECT_EQ(MessageOf<Utils::IniFileSection::ItemNotFound>([&] { s.ThrowItemNotFound("x y"); }),
                  L"Item not found, name x y");
        EXPECT_EQ(MessageOf<Utils::IniFile::SectionNotFound>([&] { ini.ThrowSectionNotFound("Main"); }),
                  L"Section not found, name Main");
    }

    struct SimplifyCase
    {
        const char* line;
        bool custom; // ";" line comment, "{" "}" block, "'" quote
        // Comment depth before the call; depthOut is what the same variable must hold afterwards.
        int depthIn;
        const char* out;
        int depthOut;
        const char* error;
    };

    TEST(IniFileSimplifyLineTest, StripsCommentsWithTheConfiguredMarkers)
    {
        // One-character markers, to show that nothing depends on the default two-character ones.
        Utils::IniFileConfig custom;
        custom.m_lineComment = ";";
        custom.m_blockCommentBegin = "{";
        custom.m_blockCommentEnd = "}";
        custom.m_quoteChar = '\'';

        const SimplifyCase cases[] = {
            {" \t a = 1 \r\n", false, 0, "a = 1", 0, ""},
            {"abc", false, 2, "", 2, ""},
            {"/* a", false, 0, "", 1, ""},
            {"a /* b /* c", false, 0, "a", 2, ""},
            {"*/ a */ b", false, 2, "b", 0, ""},
            {"x */", false, 1, "", 0, ""},
            {"*/", false, 0, "", 0, "Can't close global comment"},
            {"a */", false, -1, "", -1, "Can't close global comment"},
            {"a=\"//\" // c", false, 0, "a=\"//\"", 0, ""},
            {"a=1 ; c", true, 0, "a=1", 0, ""},
            {"a=1 // c /* d", true, 0, "a=1 // c /* d", 0, ""},
            {"{ x } a='; {'", true, 0, "a='; {'", 0, ""},
            {"a=\"; {\"", true, 0, "a=\"", 0, ""},
            {"x}", true, 1, "", 0, ""},
            {"}", true, 0, "", 0, "Can't close global comment"},
        };
        for (const SimplifyCase& c : cases)
        {
            SCOPED_TRACE(c.line);
            // SimplifyLine changes the depth through a reference, so each row works on a copy.
            int depth = c.depthIn;
            // At this level errors come back in a string instead of being thrown.
            std::string error;
            EXPECT_EQ(Utils::IniFile::SimplifyLine(c.line, c.custom ? custom : Utils::IniFileConfig(), depth, error),
                      c.out);
            EXPECT_EQ(depth, c.depthOut);
            EXPECT_EQ(error, c.error);
        }
    }

    TEST(IniFileItemTest, SplitsAtTheFirstSeparatorAndDropsTheConfiguredOuterQuotes)
    {
        struct Case
        {
            const char* line;
            char quote;
            const char* name;
            const char* value;
        };
        // Blanks around the value go first and the quotes second: the fifth line is cut to ' b '
        // in quotes and then to " b " with its inner blanks kept. A single quote character is no
        // pair, so it stays, as do quotes other than the configured one.
        const Case cases[] = {
            {"a='x'", '\'', "a", "x"},
            {"a=\"x\"", '\'', "a", "\"x\""},
            {"a=''", '\'', "a", ""},
            {"a='", '\'', "a", "'"},
            {" a \t= \t' b ' ", '\'', "a", " b "},
            // The whole line is the name, untrimmed, when there is no separator.
            {" a b ", '"', " a b ", ""},
            {"=", '"', "", ""},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.line);
            // The index is any number that differs from a default; the item has to hand it back
            // unchanged.
            const Utils::IniFileItem item(c.line, 42, c.quote);
            EXPECT_EQ(item.m_name, c.name);
            EXPECT_EQ(item.m_value, c.value);
            EXPECT_EQ(item.m_line, 42);
        }
    }

    TEST(IniFileUtilsTest, IdentificatorCheck)
    {
        // A letter of the ASCII range must come first, and letters, digits, blanks, "_" and "-"
        // may follow. An empty name and a trailing blank are accepted; a tab or a byte above 127
        // is not.
        const std::pair<const char*, bool> cases[] = {
            {"", true},         {"a", true},     {"Z", true},       {"a1", true},       {"a b", true},
            {"a_b-c", true},    {"a ", true},    {"1a", false},     {"_a", false},      {"-a", false},
            {" a", false},      {"a.b", false},  {"a\tb", false},   {"a=b", false},     {"\xc0", false},
            {"a\xe9", false},   {"[a]", false},  {"a/b", false},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Utils::IniFileUtils::IdentificatorOK(c.first), c.second) << "\"" << c.first << "\"";

        EXPECT_NO_THROW(Utils::IniFileUtils::VerifyIdentificator("ok", 3, "data"));
        EXPECT_EQ(
            MessageOf<Utils::IniFileParseError>([] { Utils::IniFileUtils::VerifyIdentificator("1x", 3, "[1x]"); }),
            L"Bad identificator 1x at 3; data: [1x]");
        // A line of -1 means no position is known, so both the index and the data are left out of
        // the message.
        EXPECT_EQ(MessageOf<Utils::IniFileParseError>([] { Utils::IniFileUtils::ThrowParseError("m", -1, "d"); }),
                  L"m");
        // Index 0 is a real line, so the position is printed, even with empty data after it.
        EXPECT_EQ(MessageOf<Utils::IniFileParseError>([] { Utils::IniFileUtils::ThrowParseError("m", 0, ""); }),
                  L"m at 0; data: ");
    }

    TEST(IniFileItemTest, AsBoolAcceptsDigitsAndWordsInAnyCase)
    {
        struct Case
        {
            const char* value;
            bool result;
        };
        const Case accepted[] = {
            {"1", true},     {"true", true},   {"TRUE", true},   {"True", true},   {"tRuE", true},  {"t", true},
            {"T", true},     {"0", false},     {"false", false}, {"FALSE", false}, {"fAlSe", false}, {"f", false},
            {"F", false},
        };
        for (const Case& c : accepted)
        {
            SCOPED_TRACE(c.value);
            // The value is set on the member directly, so blanks in it reach AsBool without the
            // trimming done when an item line is split.
            Utils::IniFileItem item("flag", 7, '"');
            item.m_value = c.value;
            // Starts as true so that the check below proves AsBool clears it; the rejected values
            // start from false for the same reason.
            bool error = true;
            EXPECT_EQ(item.AsBool(&error), c.result);
            EXPECT_FALSE(error);
            EXPECT_EQ(item.AsBool(), c.result);
        }

        const char* const rejected[] = {"",   "2",  "01", "00",    "-1",   "yes", "no",
                                        "on", " 1", "1 ", "truee", "fals", "\xd2"};
        for (const char* value : rejected)
        {
            SCOPED_TRACE(value);
            Utils::IniFileItem item("flag", 7, '"');
            item.m_value = value;
            bool error = false;
            // With an error pointer a bad value returns false and sets the flag; without one the
            // same value throws.
            EXPECT_FALSE(item.AsBool(&error));
            EXPECT_TRUE(error);
            EXPECT_EQ(MessageOf<Utils::IniFileItem::ConvertException>([&] { item.AsBool(); }),
                      ESS::ToWide(std::string("Can't convert item's flag value ") + value + " to boolin line 7"));
        }
    }

    TEST(IniFileTest, BlanksInsideQuotesMakeABadBool)
    {
        Utils::QtIniFile ini;
        // The empty first line makes the item's index 1. The quotes keep the leading blank, so the
        // value is " 1", which AsBool refuses because it does not trim.
        Load(ini, Decoded({"", "on=\" 1\""}), Utils::IniFileConfig());
        const Utils::IniFileItem& item = *ini.m_sections[0]->FindItem("on");
        EXPECT_EQ(MessageOf<Utils::IniFileItem::ConvertException>([&] { item.AsBool(); }),
                  L"Can't convert item's on value  1 to boolin line 1");
    }

    TEST(IniFileTest, EveryErrorIsShownToTheExceptionHooks)
    {
        // Has to exist before the first throw, as it collects the messages the test compares at
        // the end.
        HookLog<ESS::Exception> hooks;
        Utils::QtIniFile ini;
        Load(ini, Decoded({"a=x"}), Utils::IniFileConfig());
        const Utils::IniFileSection& section = *ini.m_sections[0];

        // The failing load gets an object of its own, so the section referred to above stays
        // untouched for the later calls.
        Utils::QtIniFile bad;
        EXPECT_THROW(Load(bad, Decoded({"*/"}), Utils::IniFileConfig()), Utils::IniFileParseError);
        EXPECT_THROW(ini.ThrowSectionNotFound("s"), Utils::IniFile::SectionNotFound);
        EXPECT_THROW(section.ThrowItemNotFound("i"), Utils::IniFileSection::ItemNotFound);
        EXPECT_THROW(section.FindItem("a")->AsBool(), Utils::IniFileItem::ConvertException);
        // The list also fixes the order and allows no extra entry, so each of the four errors must
        // be reported exactly once.
        EXPECT_EQ(hooks.messages, (std::vector<std::wstring>{L"Can't close global comment at 0; data: */",
                                                             L"Section not found, name s",
                                                             L"Item not found, name i",
                                                             L"Can't convert item's a value x to boolin line 0"}));
    }

    TEST(IniFileConvertFunctorTest, EncodesIntoTheCodePageUpToTheFirstZero)
    {
        const Utils::QtIniFile::ConvertFunctor conv(c_cp1251);
        // The three Cyrillic letters take two bytes each in UTF-8 and one each in Windows-1251, so
        // seven bytes with "=1" still to count become five: CF F0 E8 and the two ASCII ones.
        EXPECT_EQ(conv(QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xb8=1")), "\xcf\xf0\xe8=1");
        // The explicit length of 3 keeps the zero character inside the QString, so it is the
        // conversion that stops there.
        EXPECT_EQ(conv(QString::fromLatin1("a\0b", 3)), "a");
        EXPECT_EQ(conv(QString()), "");

        // Every byte of the upper half comes back as it was decoded.
        std::string upper;
        // The counter is an int, as a char could not run past 0xff to end the loop. The range
        // takes in 0x98, which Windows-1251 leaves unassigned.
        for (int b = 0x80; b <= 0xff; ++b)
            upper += static_cast<char>(b);
        EXPECT_EQ(conv(Decoded({upper}).front()), upper);
    }

    class IniFileDiskTest : public testing::Test
    {
    protected:
        // A fatal failure in SetUp keeps the test body from running without a directory.
        void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

        QString Write(const char* name, const QByteArray& bytes)
        {
            const QString path = m_dir.filePath(QString::fromLatin1(name));
            // The file is closed when this object goes out of scope, so the bytes are on disk
            // before a test reads them. The checks are EXPECT ones because ASSERT cannot be used
            // in a function that returns a value.
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            EXPECT_EQ(file.write(bytes), bytes.size());
            return path;
        }

        // The reading sequence of the configuration and the brand file.
        static void Read(Utils::QtIniFile& ini, const QString& path, const Utils::IniFileConfig& config)
        {
            // Decoding here and encoding in Load use the same code page, which is what lets a
            // file's bytes come back unchanged.
            Utils::StringList lines;
            lines.LoadFromFile(path, c_cp1251);
            Load(ini, lines, config);
        }

        // The directory and what was written into it are removed together with the fixture.
        QTemporaryDir m_dir;
    };

    TEST_F(IniFileDiskTest, Cp1251FileGivesBackItsBytes)
    {
        std::string upper;
        for (int b = 0x80; b <= 0xff; ++b)
            upper += static_cast<char>(b);
        const std::string cyrillicName = "\xcf\xf3\xf2\xfc";
        const std::string cyrillicValue = "C:\\\xcf\xe0\xef\xea\xe0";
        // The angle brackets keep the upper-half bytes away from the ends of the value, where
        // trimming works. The lines end in both CRLF and LF, and the comment and empty lines
        // count, so the two items have indices 1 and 3.
        const std::string text = "// written by the test\r\n"
                                 "all = <" + upper + ">\r\n"
                                 "\r\n" +
                                 cyrillicName + "=\"" + cyrillicValue + "\" // comment\n";
        const QString path = Write("config.ini", QByteArray(text.data(), static_cast<int>(text.size())));

        Utils::QtIniFile ini;
        Read(ini, path, Utils::IniFileConfig());
        EXPECT_EQ(Contents(ini), (std::vector<ExpectedSection>{
                                     {"default", {{"all", "<" + upper + ">", 1}, {cyrillicName, cyrillicValue, 3}}}}));
    }

    TEST_F(IniFileDiskTest, ReadingFailsOnPathsThatAreNotFiles)
    {
        const QString missing = m_dir.filePath(QStringLiteral("missing.ini"));
        const std::wstring dir = m_dir.path().toStdWString();
        Utils::QtIniFile ini;
        const Utils::IniFileConfig config;
        EXPECT_EQ(MessageOf<Utils::IStoragable::IoError>([&] { Read(ini, m_dir.path(), config); }),
                  dir + L" - isn`t a file");
        EXPECT_EQ(MessageOf<Utils::IStoragable::IoError>([&] { Read(ini, missing, config); }),
                  missing.toStdWString() + L" - isn`t a file");
        // A resource path is not checked for being a file; it fails only at opening.
        EXPECT_EQ(MessageOf<Utils::IStoragable::IoError>([&] { Read(ini, QStringLiteral(":/config.ini"), config); }),
                  L":/config.ini - can`t open");
        // Each read failed before any line reached the reader, so there is not even the "default"
        // section that an empty input would give.
        EXPECT_EQ(ini.m_sections.Size(), 0u);
    }

    TEST(IniFileDeathTest, MisuseIsFatal)
    {
        // The statement runs in a child process that must die of SIGTERM, with the failed
        // condition in its error output; the test process itself goes on.
        EXPECT_EXIT({ Utils::QtIniFile::ConvertFunctor conv(nullptr); }, KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("pEncoding != 0")));
        EXPECT_EXIT({ Utils::QtIniFile::ConvertFunctor conv("no-such-code-page"); }, KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("m_pCodec != 0")));
        // The source holds one line, so the first read is valid and leaves it at its end; the
        // second breaks the rule that callers check for the end first.
        EXPECT_EXIT(
            {
                const QStringList lines(QStringLiteral("a=1"));
                const Utils::QtIniFile::ConvertFunctor conv(c_cp1251);
                LineSource src(lines, conv);
                src.ReadNextLine();
                src.ReadNextLine();
            },
            KilledBySignal(SIGTERM), HasSubstr(FatalMessage("!Eof()")));
        // The item pointer must not be null, whatever the flag for duplicates says.
        EXPECT_EXIT(
            {
                Utils::IniFileSection section("s");
                section.AddItem(nullptr, false);
            },
            KilledBySignal(SIGTERM), HasSubstr(FatalMessage("pItem != 0")));
    }
}
