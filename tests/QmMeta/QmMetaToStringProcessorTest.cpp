/*
 * Pins down the text that ToString() gives for a record, down to spaces and commas. Single values
 * go through ValueLine, which wraps the value in a One, dumps it and picks the middle line with
 * the help of Lines; longer layouts compare whole dumps or chosen line numbers. The last test
 * drives the processor directly with calls it must refuse and expects the process to die.
 */
#include <limits>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmMeta/QmMetaToStringProcessor.h"
#include "QmMetaTestRecords.h"
#include "Support/FatalText.h"

namespace QmMetaTest
{
    class AudioDeviceListUpdate : public QmMeta::Object
    {
    public:
        AudioDeviceListUpdate() { Clear(); }
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_speakers", &m_speakers);
            info->Add("m_microphones", &m_microphones);
            return info;
        }
        AudioDeviceList m_speakers;
        AudioDeviceList m_microphones;
    };

    class Custom : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_x", &m_x);
            return info;
        }
        // A filled optional replaces the whole dump, so m_x does not show up in the text.
        boost::optional<std::wstring> CustomToString() const override { return std::wstring(L"<custom>"); }
        int m_x = 0;
    };
}

namespace
{
    using namespace QmMetaTest;
    using testing::HasSubstr;
    using testing::KilledBySignal;

    std::vector<std::wstring> Lines(const std::wstring& text)
    {
        std::vector<std::wstring> lines;
        std::wistringstream in(text);
        // getline drops each newline, and the one that ends the text adds no empty last line:
        // "{\n}\n" gives two lines.
        for (std::wstring line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The dump's line for a one-field record (the second of three).
    template <class T>
    std::wstring ValueLine(const T& value)
    {
        One<T> r(value);
        const std::vector<std::wstring> lines = Lines(r.ToString());
        // A one-field dump is header, value and closing brace. Anything else comes back whole
        // behind a marker, so the comparison fails and shows it instead of reading lines[1] from a
        // vector that may be too short.
        return lines.size() == 3 ? lines[1] : L"unexpected: " + r.ToString();
    }

    TEST(QmMetaToStringTest, WorkedExampleDumpsAsEighteenLines)
    {
        AudioDeviceListUpdate r;
        r.m_speakers.m_devices.resize(1);
        r.m_speakers.m_devices[0].m_pjName = L"default";
        r.m_speakers.m_devices[0].m_uiName = L"Headset";
        r.m_microphones.m_input = true;
        r.m_microphones.m_default = -1;
        const std::wstring expected =
            L"type = QmMetaTest::AudioDeviceListUpdate: {\n"
            L"   m_speakers:    {\n"
            L"      m_devices[1]: [\n"
            L"         {\n"
            L"            m_pjName: \"default\"\n"
            L"            m_uiName: \"Headset\"\n"
            L"         }\n"
            L"      ]\n"
            L"      m_input: false\n"
            L"      m_default: 0\n"
            L"   }\n"
            L"   m_microphones:    {\n"
            L"      m_devices[0]: [\n"
            L"      ]\n"
            L"      m_input: true\n"
            L"      m_default: -1\n"
            L"   }\n"
            L"}\n";
        EXPECT_EQ(r.ToString(), expected);

        r.m_speakers.m_devices.resize(2);
        const std::vector<std::wstring> lines = Lines(r.ToString());
        EXPECT_EQ(lines.at(6), L"         },");
        EXPECT_EQ(lines.at(7), L"         {");
    }

    TEST(QmMetaToStringTest, ValueTexts)
    {
        const std::uint8_t three[] = {0x01, 0xab, 0x00};
        EXPECT_EQ(ValueLine(true), L"   m_value: true");
        EXPECT_EQ(ValueLine(static_cast<unsigned char>(65)), L"   m_value: 65");
        EXPECT_EQ(ValueLine(static_cast<short>(-3)), L"   m_value: -3");
        EXPECT_EQ(ValueLine(1234567), L"   m_value: 1234567");
        // This text is 2^64 - 1, so the test expects a 64-bit unsigned long.
        EXPECT_EQ(ValueLine(std::numeric_limits<unsigned long>::max()), L"   m_value: 18446744073709551615");
        // Floating values show six significant digits: 1234567.0 becomes 1.23457e+06, while the
        // int 1234567 above keeps all seven. 0.1f reads 0.1 because its error lies beyond the
        // sixth digit.
        EXPECT_EQ(ValueLine(0.1f), L"   m_value: 0.1");
        EXPECT_EQ(ValueLine(1e10), L"   m_value: 1e+10");
        EXPECT_EQ(ValueLine(1234567.0), L"   m_value: 1.23457e+06");
        EXPECT_EQ(ValueLine(0.00001), L"   m_value: 1e-05");
        EXPECT_EQ(ValueLine(std::string("a\"b")), L"   m_value: \"a\"b\"");
        EXPECT_EQ(ValueLine(std::wstring(L"\u20ac")), L"   m_value: \"\u20ac\"");
        EXPECT_EQ(ValueLine(QmMeta::EnumValue(-4)), L"   m_value: -4");
        EXPECT_EQ(ValueLine(Color(Color::Blue)), L"   m_value: Blue");
        EXPECT_EQ(ValueLine(Utils::ByteArray(three, 3)), L"   m_value: [3] \"01 ab 00 \"");
        // A null array and, below, one built with size 0 give the same text.
        EXPECT_EQ(ValueLine(Utils::ByteArray()), L"   m_value: [0] \"\"");
        EXPECT_EQ(ValueLine(Utils::ByteArray(std::size_t(0), std::uint8_t(0), 4)), L"   m_value: [0] \"\"");
        std::wstring twenty;
        // Twenty bytes is the most that is written out: 20 print in full, while 21 print the first
        // twenty and then "...", with the count in brackets still 21.
        for (int i = 0; i < 20; ++i)
            twenty += L"07 ";
        EXPECT_EQ(ValueLine(Utils::ByteArray(std::size_t(20), std::uint8_t(7))), L"   m_value: [20] \"" + twenty + L"\"");
        EXPECT_EQ(ValueLine(Utils::ByteArray(std::size_t(21), std::uint8_t(7))),
                  L"   m_value: [21] \"" + twenty + L"...\"");
    }

    TEST(QmMetaToStringTest, NarrowTextIsDecodedAsUtf8)
    {
        EXPECT_EQ(ValueLine(std::string("caf\xc3\xa9")), L"   m_value: \"caf\u00e9\"");
        // 0xff cannot occur in UTF-8; it becomes one U+FFFD and decoding goes on with the y.
        EXPECT_EQ(ValueLine(std::string("x\xffy")), L"   m_value: \"x\ufffdy\"");
    }

    TEST(QmMetaToStringTest, NewlineInAStringIsWrittenUnchanged)
    {
        // ValueLine would not do here: the newline inside the value makes the dump four lines
        // long.
        One<std::string> r(std::string("a\nb"));
        EXPECT_EQ(r.ToString(), L"type = QmMetaTest::One: {\n   m_value: \"a\nb\"\n}\n");
    }

    TEST(QmMetaToStringTest, ArraysListTheirElementsWithCommasBetween)
    {
        One<std::vector<std::string>> r(std::vector<std::string>{"a", "b", "c"});
        const std::vector<std::wstring> lines = Lines(r.ToString());
        EXPECT_THAT(lines, testing::ElementsAre(testing::_, L"   m_value[3]: [", L"      \"a\",", L"      \"b\",",
                                                L"      \"c\"", L"   ]", L"}"));
    }

    TEST(QmMetaToStringTest, EmptyRecordAndBaseBlock)
    {
        Empty empty;
        EXPECT_EQ(empty.ToString(), L"type = QmMetaTest::Empty: {\n}\n");

        Example example;
        const std::vector<std::wstring> lines = Lines(example.ToString());
        // The base's fields come first, in a block of their own that has no name, one level
        // deeper.
        EXPECT_EQ(lines.at(1), L"   {");
        EXPECT_EQ(lines.at(2), L"      m_base: 0");
        EXPECT_EQ(lines.at(3), L"   }");
        EXPECT_EQ(lines.at(4), L"   m_flag: false");
    }

    TEST(QmMetaToStringTest, CustomTextReplacesARecordsDump)
    {
        Custom custom;
        EXPECT_EQ(custom.ToString(), L"<custom>");
        One<Custom> holder;
        EXPECT_EQ(holder.ToString(), L"type = QmMetaTest::One: {\n   m_value: <custom>\n}\n");
    }

    TEST(QmMetaToStringDeathTest, BrokenRunsAreFatal)
    {
        // EXPECT_EXIT runs its statement in a child process, so p is unchanged here and the second
        // check starts from a fresh processor too.
        QmMeta::QmMetaToStringProcessor p;
        // Nothing was begun, so the level is still 0 and the check in End fails.
        EXPECT_EXIT(p.End(L""), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("m_level > 0")));
        EXPECT_EXIT(p.RootBegin(nullptr, QmMeta::InfoPtr()), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("info")));
    }
}
