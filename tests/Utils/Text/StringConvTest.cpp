/*
 * Checks the conversions between UTF-8, wide, locale-encoded and raw-byte text, whole-file reading
 * and writing, and gzip packing, against literal bytes and exact error texts. The wide literals
 * need a 32-bit wchar_t, since characters past U+FFFF are expected to take one element. The locale
 * tests share one process-wide setting, the codec Qt uses for the locale, so it is installed
 * before a conversion and reset afterwards. Gzip errors are compared as text, taken from the
 * thrown std::runtime_error.
 */
#include <csignal>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "Utils/Archive/Gzip.h"
#include "Utils/Files/FileString.h"
#include "Utils/Memory/ByteArray.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using testing::HasSubstr;
    using testing::KilledBySignal;
    using testing::StartsWith;

    struct Utf8Case
    {
        std::string utf8;
        std::wstring wide;
    };

    class Utf8RoundTripTest : public testing::TestWithParam<Utf8Case>
    {
    };

    TEST_P(Utf8RoundTripTest, ConvertsBothWays)
    {
        EXPECT_EQ(GetParam().wide, Utils::Utf8ToWstring(GetParam().utf8));
        EXPECT_EQ(GetParam().utf8, Utils::WstringToUtf8(GetParam().wide));
    }

    INSTANTIATE_TEST_SUITE_P(Cases, Utf8RoundTripTest,
                             testing::Values(Utf8Case{"", L""}, Utf8Case{"plain ascii", L"plain ascii"},
                                             Utf8Case{"caf\xc3\xa9", L"caf\u00e9"},
                                             Utf8Case{"\xe2\x82\xac 5", L"\u20ac 5"},
                                             Utf8Case{"\xd0\x9f\xd1\x80\xd0\xb8", L"\u041f\u0440\u0438"},
                                             // Outside the 16-bit range: one wide character, four bytes.
                                             Utf8Case{"\xf0\x9f\x98\x80", L"\U0001F600"},
                                             Utf8Case{"a\xf0\x90\x8d\x88z", L"a\U00010348z"},
                                             Utf8Case{std::string("nul\0in", 6), std::wstring(L"nul\0in", 6)}));

    // One direction only: U+FFFD encodes as EF BF BD, so the malformed bytes cannot come back.
    class Utf8MalformedTest : public testing::TestWithParam<Utf8Case>
    {
    };

    TEST_P(Utf8MalformedTest, BecomesReplacementCharacters)
    {
        EXPECT_EQ(GetParam().wide, Utils::Utf8ToWstring(GetParam().utf8));
    }

    // The number of U+FFFD matters too: the cut-off sequence E2 82 gives two, and so does the
    // overlong C0 AF, one for each byte. The first literal is split because \xff followed by b
    // would read as one longer hex escape.
    INSTANTIATE_TEST_SUITE_P(Cases, Utf8MalformedTest,
                             testing::Values(Utf8Case{"a\xff" "b", L"a\ufffdb"},
                                             Utf8Case{"\xc3", L"\ufffd"},
                                             Utf8Case{"x\xe2\x82", L"x\ufffd\ufffd"},
                                             Utf8Case{"\xc0\xaf", L"\ufffd\ufffd"}));

    // Installs a locale codec for one test; Qt's own choice comes back after.
    class LocaleCodecTest : public testing::Test
    {
    protected:
        void Use(const char* codecName)
        {
            QTextCodec* codec = QTextCodec::codecForName(codecName);
            // codecForName gives null for a name Qt does not know; passing that on would select
            // Qt's own choice instead of the wanted codec.
            ASSERT_NE(nullptr, codec) << codecName;
            QTextCodec::setCodecForLocale(codec);
        }

        void TearDown() override { QTextCodec::setCodecForLocale(nullptr); }
    };

    struct LocaleCase
    {
        const char* codec;
        std::string narrow;
        std::wstring wide;
    };

    // Only characters the named codec can represent, since rows are checked both ways. U+0410 is
    // byte 0xC0 in Windows-1251 but 0x80 in IBM 866, so the wrong codec cannot match.
    const std::vector<LocaleCase> c_localeCases = {
        {"UTF-8", "", L""},
        {"UTF-8", "caf\xc3\xa9", L"caf\u00e9"},
        {"UTF-8", "\xf0\x9f\x98\x80", L"\U0001F600"},
        {"Windows-1251", "", L""},
        {"Windows-1251", "abc", L"abc"},
        {"Windows-1251", "\xc0\xe1\xe2", L"\u0410\u0431\u0432"},
        {"IBM 866", "\x80\xa1", L"\u0410\u0431"},
    };

    TEST_F(LocaleCodecTest, ConvertsThroughTheCurrentLocaleCodec)
    {
        for (const LocaleCase& c : c_localeCases)
        {
            Use(c.codec);
            EXPECT_EQ(c.wide, Utils::LocaleStringToUnicode(c.narrow)) << c.codec;
            EXPECT_EQ(c.narrow, Utils::UnicodeToLocaleString(c.wide)) << c.codec;
        }
    }

    TEST_F(LocaleCodecTest, UnrepresentableCharactersAreSubstitutedByTheCodec)
    {
        Use("Windows-1251");
        EXPECT_EQ("a?b", Utils::UnicodeToLocaleString(L"a\u4e2db"));
    }

    // Wide text from outside may hold what UTF-32 cannot (a lone surrogate, a
    // value past U+10FFFF) or a byte-order mark; each narrows to something,
    // never to nothing (which is fatal) and never by dropping it.
    TEST_F(LocaleCodecTest, TextUtf32CannotHoldNarrowsAsReplacementCharacters)
    {
        const std::wstring high(1, wchar_t(0xDB69));
        const std::wstring low(1, wchar_t(0xDC00));
        const std::wstring beyond(1, wchar_t(0x110000));
        // All bits set. Where wchar_t is signed this is below zero, so a comparison with the upper
        // limit alone would accept it.
        const std::wstring negative(1, wchar_t(-1));
        const std::string fffd = "\xef\xbf\xbd";
        const std::string bom = "\xef\xbb\xbf";
        // Each bad element gives its own U+FFFD: two high surrogates in a row give two. Good
        // neighbours survive on either side, and a leading U+FEFF is written out as EF BB BF.
        const std::vector<LocaleCase> cases = {
            {"UTF-8", fffd, high},
            {"UTF-8", fffd, low},
            {"UTF-8", "a" + fffd, L"a" + high},
            {"UTF-8", fffd + "a", low + L"a"},
            {"UTF-8", fffd + fffd, high + high},
            {"UTF-8", fffd, beyond},
            {"UTF-8", fffd, negative},
            {"UTF-8", bom, L"\ufeff"},
            {"UTF-8", bom + "abc", L"\ufeffabc"},
            {"UTF-8", bom + fffd, L"\ufeff" + high},
            {"UTF-8", "\xf0\x9f\x98\x80" + fffd, L"\U0001F600" + low},
            {"Windows-1251", "?", high},
            {"Windows-1251", "a?", L"a" + low},
        };
        for (const LocaleCase& c : cases)
        {
            Use(c.codec);
            EXPECT_EQ(c.narrow, Utils::UnicodeToLocaleString(c.wide)) << c.codec << " " << c.narrow;
            if (std::string(c.codec) == "UTF-8")
            {
                EXPECT_EQ(c.narrow, Utils::WstringToUtf8(c.wide)) << c.narrow;
            }
        }
    }

    // A codec that encodes everything to nothing. It decodes as UTF-8: the
    // fatal path itself turns its narrow texts wide through the locale codec.
    class SilentCodec : public QTextCodec
    {
    public:
        QByteArray name() const override { return "SonvaleTestSilent"; }
        int mibEnum() const override { return -4242; }

    protected:
        QString convertToUnicode(const char* chars, int len, ConverterState*) const override
        {
            return QString::fromUtf8(chars, len);
        }
        QByteArray convertFromUnicode(const QChar*, int, ConverterState*) const override { return QByteArray(); }
    };

    TEST(LocaleCodecDeathTest, EncodingToNothingIsFatal)
    {
        // The block runs in a child process, so the parent keeps its codec and needs no reset.
        // Empty text must pass; only the second call may end the child, with the failed condition
        // on stderr.
        EXPECT_EXIT(
            {
                // Qt owns registered codecs and deletes them at exit.
                QTextCodec::setCodecForLocale(new SilentCodec);
                EXPECT_EQ("", Utils::UnicodeToLocaleString(L""));
                Utils::UnicodeToLocaleString(L"x");
            },
            KilledBySignal(SIGTERM), HasSubstr(">>>\nres.size() != 0\n<<<\n"));
    }

    // High bytes must not sign-extend: 0xE9 stays U+00E9, never U+FFFFFFE9.
    TEST(WidenBytesTest, EachByteKeepsItsUnsignedValue)
    {
        EXPECT_EQ(std::wstring(L"a\u00E9\u00FF"), Utils::WidenBytes("a\xE9\xFF"));
        EXPECT_EQ(std::wstring(L"x") + L'\0' + L"y", Utils::WidenBytes(std::string("x\0y", 3)));
    }

    TEST(WstringToByteArrayTest, HoldsFourRawBytesPerCharacter)
    {
        // Three characters give 12 bytes, so no terminator is stored, and the capacity has no
        // spare room. The byte order is little-endian: 0x41 first, then three zeros.
        const Utils::ByteArray ba = Utils::WstringToByteArray(L"ABC");
        ASSERT_EQ(12u, ba.Size());
        EXPECT_EQ(12u, ba.Capacity());
        EXPECT_EQ(std::vector<std::uint8_t>({0x41, 0, 0, 0, 0x42, 0, 0, 0, 0x43, 0, 0, 0}),
                  std::vector<std::uint8_t>(ba.Data(), ba.Data() + ba.Size()));

        const Utils::ByteArray empty = Utils::WstringToByteArray(L"");
        EXPECT_FALSE(empty.IsNull());
        EXPECT_TRUE(empty.IsEmpty());

        const std::wstring text = L"\u0410\U0001F600z";
        EXPECT_EQ(text, Utils::ByteArrayToWString(Utils::WstringToByteArray(text)));
    }

    class FileStringTest : public testing::Test
    {
    protected:
        std::string PathOf(const char* name) const { return m_dir.filePath(name).toStdString(); }

        QTemporaryDir m_dir;
    };

    TEST_F(FileStringTest, RoundTripKeepsEveryByte)
    {
        ASSERT_TRUE(m_dir.isValid());
        // Zero bytes and mixed line ends expose a stop at a terminator or text-mode translation;
        // 70000 bytes exceed one 64 KiB block. The rows share one file, so "x" must also cut away
        // the 70000 bytes before it.
        const std::vector<std::string> contents = {std::string("a\0b\0", 4), "line\r\nline\n\r", std::string(70000, '\xff'),
                                                   "x"};
        for (const std::string& text : contents)
        {
            ASSERT_TRUE(Utils::StringToFile(PathOf("f.bin"), text));
            EXPECT_EQ(text, Utils::StringWithContentsOfFile(PathOf("f.bin")));
        }
    }

    TEST_F(FileStringTest, WritingTruncatesLongerFile)
    {
        ASSERT_TRUE(Utils::StringToFile(PathOf("f.txt"), "a long first content"));
        ASSERT_TRUE(Utils::StringToFile(PathOf("f.txt"), "short"));
        EXPECT_EQ("short", Utils::StringWithContentsOfFile(PathOf("f.txt")));
        ASSERT_TRUE(Utils::StringToFile(PathOf("f.txt"), ""));
        // Reading gives empty text for a missing file too, so existence is checked on its own.
        EXPECT_TRUE(QFile::exists(QString::fromStdString(PathOf("f.txt"))));
        EXPECT_EQ("", Utils::StringWithContentsOfFile(PathOf("f.txt")));
    }

    TEST_F(FileStringTest, UnreadableGivesEmptyText)
    {
        EXPECT_EQ("", Utils::StringWithContentsOfFile(PathOf("missing")));
        EXPECT_EQ("", Utils::StringWithContentsOfFile(m_dir.path().toStdString()));
    }

    TEST_F(FileStringTest, FailedWriteGivesFalse)
    {
        EXPECT_FALSE(Utils::StringToFile(PathOf("no/such/dir/f.txt"), "x"));
        EXPECT_FALSE(Utils::StringToFile(m_dir.path().toStdString(), "x"));
        // On Linux /dev/full opens normally but refuses writes as if the disk were full. Buffered
        // data may meet that only at a flush, so a successful open is not enough for true.
        if (QFile::exists("/dev/full"))
        {
            EXPECT_FALSE(Utils::StringToFile("/dev/full", "bytes that cannot be written"));
        }
    }

    // Only std::runtime_error becomes text; another exception type leaves the helper and fails the
    // test. The marker for no exception matches none of the expected messages.
    std::string ThrownMessage(const std::function<void()>& fn)
    {
        try
        {
            fn();
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }
        return "<nothing thrown>";
    }

    // Enough input that both directions need several 64 KiB output rounds.
    std::string Incompressible(std::size_t size)
    {
        std::string s(size, '\0');
        // The fixed seed gives the same bytes in each run. It must not be zero: shifts and xors
        // would keep x at zero and the text would be one repeated byte.
        std::uint32_t x = 2463534242u;
        for (char& c : s)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return s;
    }

    const std::vector<std::string>& GzipInputs()
    {
        // Built on first use, then shared by the tests of all levels. At 64 KiB a round, unpacking
        // 300000 equal bytes takes at least five rounds; the pseudo-random text hardly shrinks, so
        // packing it needs several as well.
        static const std::vector<std::string> c_inputs = {"", "a", std::string("z\0z", 3), std::string(300000, 'q'),
                                                          Incompressible(200000)};
        return c_inputs;
    }

    class GzipLevelTest : public testing::TestWithParam<int>
    {
    };

    TEST_P(GzipLevelTest, RoundTripGivesInputBack)
    {
        for (const std::string& input : GzipInputs())
        {
            const std::string packed = Utils::compress_gzip(input, GetParam());
            // A gzip member has a 10-byte header and an 8-byte trailer, so even empty input cannot
            // pack to less than 18 bytes.
            ASSERT_GE(packed.size(), 18u);
            EXPECT_EQ("\x1f\x8b\x08", packed.substr(0, 3));
            EXPECT_EQ(input, Utils::decompress_gzip(packed)) << "input size " << input.size();
        }
    }

    // The end is excluded: levels -1 to 9, where -1 is zlib's default level and 0 stores without
    // compressing.
    INSTANTIATE_TEST_SUITE_P(Levels, GzipLevelTest, testing::Range(-1, 10));

    TEST(GzipTest, LevelOutOfRangeThrows)
    {
        for (int level : {10, -2})
            EXPECT_EQ("deflateInit2 failed while compressing.",
                      ThrownMessage([level] { Utils::compress_gzip("abc", level); }));
    }

    TEST(GzipTest, EmptyInputHoldsNoMember)
    {
        EXPECT_EQ("", Utils::decompress_gzip(""));
    }

    TEST(GzipTest, TruncatedMemberThrows)
    {
        const std::string packed = Utils::compress_gzip(std::string(300000, 'q') + Incompressible(100000), 6);
        // The cuts fall inside the magic bytes, right after the 10-byte header, in the middle,
        // before the 8-byte trailer and before its last byte. In the last two the packed data is
        // complete, so the error has to come from the missing end of the stream. -5 is
        // Z_BUF_ERROR.
        for (std::size_t keep : {std::size_t(1), std::size_t(10), packed.size() / 2, packed.size() - 8,
                                 packed.size() - 1})
        {
            EXPECT_EQ("Exception during zlib decompression: (-5) N/A",
                      ThrownMessage([&] { Utils::decompress_gzip(packed.substr(0, keep)); }))
                << "kept " << keep << " of " << packed.size();
        }
    }

    // windowBits selects the wrapper: 15 writes a zlib header and trailer, -15 bare deflate data.
    std::string ZlibWrapped(const std::string& input, int windowBits)
    {
        z_stream zs{};
        EXPECT_EQ(Z_OK, deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY));
        // deflateBound needs the initialised stream, because the bound depends on its settings.
        // With that much room one deflate call with Z_FINISH reaches Z_STREAM_END.
        std::string out(deflateBound(&zs, static_cast<uLong>(input.size())), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        zs.avail_in = static_cast<uInt>(input.size());
        zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    }

    struct NotGzipCase
    {
        const char* name;
        std::string input;
        std::string message;
    };

    class GzipRejectTest : public testing::TestWithParam<NotGzipCase>
    {
    };

    TEST_P(GzipRejectTest, OnlyGzipDataIsAccepted)
    {
        const std::string message = ThrownMessage([] { Utils::decompress_gzip(GetParam().input); });
        EXPECT_THAT(message, StartsWith("Exception during zlib decompression: ("));
        EXPECT_EQ(GetParam().message, message);
    }

    // Valid zlib and bare deflate data are refused like plain text. BadMethod has the right magic
    // bytes but 07 where deflate needs 08, hence the other message; its length of 10 is passed
    // because the header holds zeros.
    INSTANTIATE_TEST_SUITE_P(
        Cases, GzipRejectTest,
        testing::Values(
            NotGzipCase{"PlainText", "plain text, not compressed",
                        "Exception during zlib decompression: (-3) incorrect header check"},
            NotGzipCase{"ZlibHeader", ZlibWrapped("some text", 15),
                        "Exception during zlib decompression: (-3) incorrect header check"},
            NotGzipCase{"RawDeflate", ZlibWrapped("some text", -15),
                        "Exception during zlib decompression: (-3) incorrect header check"},
            NotGzipCase{"BadMethod", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03", 10) + "rest",
                        "Exception during zlib decompression: (-3) unknown compression method"}),
        [](const testing::TestParamInfo<NotGzipCase>& param) { return std::string(param.param.name); });

    TEST(GzipTest, CorruptTrailerThrows)
    {
        std::string packed = Utils::compress_gzip("checked by crc", 6);
        // The trailer is the CRC in four bytes, then the input size in four. size - 5 is the last
        // CRC byte, so the flipped bit fails the data check and not the length check.
        packed[packed.size() - 5] ^= 0x01;
        EXPECT_EQ("Exception during zlib decompression: (-3) incorrect data check",
                  ThrownMessage([&] { Utils::decompress_gzip(packed); }));
    }

    TEST(GzipTest, DataAfterFirstMemberIsIgnored)
    {
        const std::string first = Utils::compress_gzip("first", 6);
        // Unpacking stops at the end of the first member: a second member is neither appended nor
        // reported as an error.
        EXPECT_EQ("first", Utils::decompress_gzip(first + Utils::compress_gzip("second", 6)));
        EXPECT_EQ("first", Utils::decompress_gzip(first + "trailing garbage"));
    }
}
