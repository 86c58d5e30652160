/*
 * Checks how a packet is shown as text and how it reaches the log. Packet::ToString is driven by a
 * table of hand-built headers and payloads, with FormatTypeid and the fatal offset check tested
 * beside it. For ToLog a real packet is passed through a PackReceiver and written to a log whose
 * level mask varies, and the records gathered by a test root are compared as "tag: text" strings.
 * The strings expected there follow the same text format as the ToString table.
 */
#include "MbProtocol/Packet.h"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "MbProtocol/MbProtoTestRecords.h"
#include "MbProtocol/PackReceiver.h"
#include "QmLogV2/Log.h"
#include "QmLogV2/LogLevel.h"
#include "Support/FatalText.h"
#include "Support/LogTestRoot.h"
#include "Utils/Text/StringConv.h"

namespace PacketTests
{
    namespace
    {
        using MbProtocol::CommandId;
        using MbProtocol::Packet;
        using MbProtocol::PackHeader;

        PackHeader Header(std::int8_t isRequest, std::int32_t cmd, std::int32_t toDispatch, std::int32_t toReply,
                          std::int32_t ver)
        {
            PackHeader h;
            h.isRequest = isRequest;
            h.cmd = CommandId(cmd);
            h.contextToDispatch = toDispatch;
            h.contextToReply = toReply;
            h.ver = ver;
            return h;
        }

        // Bytes 0, 1, 2, ... count - 1.
        Utils::ByteArray Counting(std::size_t count)
        {
            // Each byte equals its own offset, so a dump shows where it begins: {19 1a 1b} is
            // bytes 25 to 27, the data after a 25-byte header. A count of 0 gives a null array,
            // which must still print as "data[0] {}".
            std::vector<std::uint8_t> bytes;
            for (std::size_t i = 0; i < count; ++i)
                bytes.push_back(static_cast<std::uint8_t>(i));
            return MbProtoTest::ToByteArray(bytes);
        }

        struct TextCase
        {
            const char* name;
            PackHeader header;
            Utils::ByteArray data;
            std::string commandType;
            // Governs just the dump in braces; the length in "data[n]" is printed either way.
            bool withData;
            // True when data holds the whole packet. Its first 25 bytes are then skipped and not
            // counted, so 28 bytes print as data[3].
            bool dataHasHeader;
            std::string expected;
        };

        // InnerRecord sits inside a namespace, an unnamed namespace and a struct, and FormatTypeid
        // has to drop all of these to leave the bare name.
        struct Outer
        {
            struct InnerRecord
            {
            };
        };
    }

    TEST(PacketText, ToStringTable)
    {
        const std::string note = MbProtocol::TypeKey<MbProtoTest::Note>();
        // Sizes 16 and 20 lie on either side of the dump limit: 16 bytes are printed whole, while
        // 20 are cut after the sixteenth and marked "(...)". The length still reads data[20], the
        // full payload and not the part shown.
        const std::vector<TextCase> cases = {
            {"request with type and data", Header(1, 3, 0, 0, 1), Counting(3), note, true, false,
             "PACKET req cmd = 3 [Note] contextToDispatch = 0 contextToReply = 0 ver = 1 data[3] {00 01 02}"},
            {"without data", Header(1, 3, 0, 0, 1), Counting(3), note, false, false,
             "PACKET req cmd = 3 [Note] contextToDispatch = 0 contextToReply = 0 ver = 1 data[3]"},
            {"response without type, signed numbers", Header(0, -1, -2, 2147483647, -3), Counting(1), "", true, false,
             "PACKET resp cmd = -1 contextToDispatch = -2 contextToReply = 2147483647 ver = -3 data[1] {00}"},
            {"any non-zero flag is a request", Header(-128, 0, 0, 0, 1), Counting(0), "", true, false,
             "PACKET req cmd = 0 contextToDispatch = 0 contextToReply = 0 ver = 1 data[0] {}"},
            {"dump cut after 16 bytes", Header(1, 0, 0, 0, 1), Counting(20), "", true, false,
             "PACKET req cmd = 0 contextToDispatch = 0 contextToReply = 0 ver = 1 data[20] "
             "{00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f (...)}"},
            {"exactly 16 bytes are not cut", Header(1, 0, 0, 0, 1), Counting(16), "", true, false,
             "PACKET req cmd = 0 contextToDispatch = 0 contextToReply = 0 ver = 1 data[16] "
             "{00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f}"},
            {"whole packet: header skipped", Header(0, 2, 7, 8, 1), Counting(28), note, true, true,
             "PACKET resp cmd = 2 [Note] contextToDispatch = 7 contextToReply = 8 ver = 1 data[3] {19 1a 1b}"},
            {"whole packet of header only", Header(0, 2, 7, 8, 1), Counting(25), "", true, true,
             "PACKET resp cmd = 2 contextToDispatch = 7 contextToReply = 8 ver = 1 data[0] {}"},
        };
        for (const TextCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.expected, Packet::ToString(c.header, c.data, c.commandType, c.withData, c.dataHasHeader));
        }
    }

    TEST(PacketText, FormatTypeidKeepsTheBareClassName)
    {
        EXPECT_EQ("Note", MbProtocol::FormatTypeid(MbProtocol::TypeKey<MbProtoTest::Note>()));
        EXPECT_EQ("InnerRecord", MbProtocol::FormatTypeid(MbProtocol::TypeKey<Outer::InnerRecord>()));
        EXPECT_EQ("int", MbProtocol::FormatTypeid(MbProtocol::TypeKey<int>()));
    }

    TEST(PacketTextDeathTest, HeaderOffsetBeyondTheDataIsFatal)
    {
        // 24 bytes are one too few for the 25-byte header that the last argument says is there.
        // The failure ends the process, so EXPECT_DEATH runs the call in a child process and
        // matches the failed condition in its output.
        EXPECT_DEATH(Packet::ToString(Header(1, 0, 0, 0, 1), Counting(24), "", true, true),
                     FatalText("payloadOffset <= payload.Size()"));
    }

    namespace
    {
        struct LogCase
        {
            const char* name;
            QmLogV2::LogLevelMask mask;
            bool asError;
            std::string prefix;
            std::vector<std::string> expected; // "<tag>: <text>"
        };

        // This is the text of the packet built in the loop below, header {1, 0, 4, 0, 1} with
        // Ping(5) as its payload {03 05}. The two must be changed together.
        const std::string c_full =
            "PACKET req cmd = 0 [Ping] contextToDispatch = 4 contextToReply = 0 ver = 1 data[2] {03 05}";
        const QmLogV2::LogLevelMask c_all = ~QmLogV2::LogLevelMask(0);
        // A mask with bit 15 alone, the level under which records tagged "Packet" are written.
        const QmLogV2::LogLevelMask c_user = QmLogV2::LogLevelMask(1) << 15;
        const std::string c_short =
            "PACKET req cmd = 0 [Ping] contextToDispatch = 4 contextToReply = 0 ver = 1 data[2]";
    }

    // At most one record: error when asked and active, else the packet tag
    // with data, else info without data.
    TEST(PacketLog, ToLogWritesTheFirstRecordThatApplies)
    {
        // The rows also fix how the prefix is joined. "In:" and "In: " give the same text, so a
        // space is added unless the prefix already ends in one; an empty prefix gets a space too,
        // hence the two blanks after "Info:". When an error is asked for but its level is off,
        // ToLog falls through to the packet level, as the row with c_user shows.
        const std::vector<LogCase> cases = {
            {"all levels, as error", c_all, true, "In:", {"Error: In: " + c_full}},
            {"all levels", c_all, false, "In: ", {"Packet: In: " + c_full}},
            {"up to info", QmLogV2::LevelToMask(7), false, "In", {"Info: In " + c_short}},
            {"up to info, as error", QmLogV2::LevelToMask(7), true, "In", {"Error: In " + c_full}},
            {"empty prefix", QmLogV2::LevelToMask(7), false, "", {"Info:  " + c_short}},
            {"packet level alone, as error", c_user, true, "In", {"Packet: In " + c_full}},
            {"up to warning", QmLogV2::LevelToMask(5), false, "In", {}},
            {"error without error level", QmLogV2::LevelToMask(1), true, "In", {}},
            {"nothing active", 0, true, "In", {}},
        };
        for (const LogCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            MbProtoTest::Requests requests;
            MbProtocol::PackReceiver receiver(MbProtocol::c_protoVersion, requests);
            // Going through the receiver is what gives the packet its command type, and so the
            // "[Ping]" in the expected texts.
            receiver.Put(MbProtoTest::ToByteArray(MbProtoTest::EncodeRecord({1, 0, 4, 0, 1}, MbProtoTest::Ping(5))));
            const boost::shared_ptr<Packet> p = receiver.PeekPacket();
            ASSERT_TRUE(p);

            LogTestRoot root;
            QmLogV2::Log log(root.R(), "Proto", false, QmLogV2::ChildrenDetach::Forbidden);
            log.SetLevel(c.mask, false);
            // Discards whatever the root gathered while the log was set up, so it has to come
            // after SetLevel and before ToLog.
            root.Take();

            p->ToLog(c.prefix, log, c.asError);
            std::vector<std::string> records;
            for (const QmLogV2::LogRecord& record : root.Take())
                records.push_back(record.Tag() + ": " + Utils::WstringToUtf8(record.Text()));
            // Comparing whole vectors also checks the number of records: a second record fails the
            // case, as does any record where none is expected.
            EXPECT_EQ(c.expected, records);
        }
    }
}
