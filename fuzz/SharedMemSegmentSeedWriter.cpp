// Writes the seed corpus of SharedMemSegmentFuzz: one input per row of the
// tests' image table, each with a script that polls, lets the peer fill and
// drain the rings, sends and ends with the peer marking the link down; and
// one whose header the server writes only after the client attached.

#include <cstdint>
#include <iostream>
#include <string>

#include "QtSharedMemTransp/SegmentImages.h"
#include "SeedFile.h"

namespace
{
    // The codes of the target's steps.
    enum : char
    {
        PollAfter = 0,
        PeerStore = 1,
        PeerFill = 2,
        PeerDrain = 3,
        ClientSend = 4,
        OwnerClose = 5,
    };

    std::string Step(char code, std::uint8_t arg)
    {
        return std::string{code, static_cast<char>(arg)};
    }

    std::string Store(std::uint8_t wordIndex, std::uint32_t value)
    {
        std::string res = Step(PeerStore, wordIndex);
        res.append(reinterpret_cast<const char*>(&value), 4);
        return res;
    }

    std::string Input(const std::string& image, const std::string& script)
    {
        std::string res;
        res += static_cast<char>(image.size() & 0xFF);
        res += static_cast<char>(image.size() >> 8);
        return res + image + script;
    }

    const std::string c_traffic = Step(PollAfter, 5) + Step(PeerFill, 10) + Step(PollAfter, 5) +
                                  Step(ClientSend, 4) + Step(PollAfter, 5) + Step(PeerDrain, 0) +
                                  Step(PeerFill, 200) + Step(PollAfter, 5) + Store(5, 2) + Step(PollAfter, 5);
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: SharedMemSegmentSeedWriter <directory>" << std::endl;
        return 2;
    }
    for (const SegmentImageTest::ImageCase& c : SegmentImageTest::ImageCases())
    {
        if (!WriteSeed(argv[1], c.name, Input(SegmentImageTest::Image(c), c_traffic)))
            return 1;
    }
    // Zero until the server writes the sizes and then the magic; a second
    // wait that runs out.
    const std::string late = Store(1, 16) + Store(2, 16) + Store(0, SegmentImageTest::c_magic);
    if (!WriteSeed(argv[1], "header_written_after_the_attach",
                   Input(std::string(72, '\0'), Step(PollAfter, 5) + late + c_traffic)) ||
        !WriteSeed(argv[1], "header_never_written", Input(std::string(72, '\0'), Step(PollAfter, 50) +
                                                                                     Step(PollAfter, 60) + late +
                                                                                     Step(PollAfter, 5))) ||
        !WriteSeed(argv[1], "owner_closes", Input(SegmentImageTest::Image(SegmentImageTest::ImageCases()[0]),
                                                  Step(PollAfter, 5) + Step(OwnerClose, 0) + Step(ClientSend, 1))))
        return 1;
    return 0;
}
