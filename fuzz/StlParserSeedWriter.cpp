// Writes the seed corpus of StlParserFuzz: streams of well-formed, broken
// and junk-separated session-transport packets, each in several chunkings.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "SeedFile.h"
#include "SessTranspLayer/StlPacket.h"

namespace
{
    using SessTranspLayer::StlCmd;
    using SessTranspLayer::StlPacket;
    using SessTranspLayer::StlPacketSerializer;

    // The payload bytes follow i * 13 + num, cut to eight bits, so they depend on the packet
    // number: num 1 gives 1, 14, 27 and so on. With dataSize 0 the array stays
    // default-constructed.
    std::string Wire(std::uint16_t num, StlCmd::EnumType cmd, std::size_t dataSize)
    {
        Utils::ByteArray data;
        if (dataSize != 0)
        {
            data = Utils::ByteArray(dataSize, 0, 0);
            for (std::size_t i = 0; i < dataSize; ++i)
                data.Data()[i] = static_cast<std::uint8_t>(i * 13 + num);
        }
        const StlPacket p(0x1122334455667788, 0x0BADF00D, num, cmd, data);
        return Utils::ByteArrayToString(StlPacketSerializer::Serialize(p));
    }

    // The stream preceded by its chunk sizes.
    std::string Input(const std::vector<std::uint8_t>& sizes, const std::string& stream)
    {
        // The count has to fit in one byte, so at most 255 sizes can be passed. An empty list
        // writes a 0, which makes the target feed the stream as one chunk.
        std::string out(1, static_cast<char>(sizes.size()));
        out.append(sizes.begin(), sizes.end());
        return out + stream;
    }
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: StlParserSeedWriter <directory>" << std::endl;
        return 2;
    }

    const std::string ping = Wire(0, StlCmd::cmdPing, 0);
    const std::string data = Wire(1, StlCmd::cmdData, 40);
    const std::string big = Wire(2, StlCmd::cmdData, 700);
    std::string badHeader = data;
    // Flipping the lowest bit keeps the packet's length, so whatever follows it in a stream stays
    // at the same offset.
    badHeader[29] = static_cast<char>(badHeader[29] ^ 1);
    std::string badData = data;
    badData[40] = static_cast<char>(badData[40] ^ 1);
    std::string oddCmd = ping;
    oddCmd[18] = '\x12';

    struct Stream
    {
        const char* name;
        std::string bytes;
    };
    // The ping after a damaged packet gives the parser an intact one to reach. In "truncated" its
    // first three bytes stand where the cut ones were.
    const Stream streams[] = {
        {"ping", ping},
        {"data", data},
        {"three", ping + data + big},
        {"junk-between", std::string{'x', 'y', 'z', '\x45', '\0'} + data + std::string(5, '\x45') + ping},
        {"bad-header", badHeader + ping},
        {"bad-data", badData + ping},
        {"truncated", data.substr(0, data.size() - 3) + ping},
        {"odd-command", oddCmd},
        {"connect-connected", Wire(0, StlCmd::cmdConnect, 0) + Wire(0, StlCmd::cmdConnected, 0)},
    };
    // The target cycles through each list: {100, 0, 3} feeds 100 bytes, resets the parser, feeds
    // 3, then starts over.
    const std::vector<std::vector<std::uint8_t>> chunkings = {{}, {1}, {7, 33}, {100, 0, 3}, {32}};
    // Runs on across streams, giving ping-0 to ping-4, then data-5; inserting a stream or chunking
    // renames the later seeds.
    int index = 0;
    for (const Stream& s : streams)
    {
        for (const std::vector<std::uint8_t>& sizes : chunkings)
        {
            if (!WriteSeed(argv[1], std::string(s.name) + "-" + std::to_string(index++), Input(sizes, s.bytes)))
                return 1;
        }
    }
    return 0;
}
