/*
 * Replays the shared byte streams into a fresh receiver and compares the list of outcomes with the
 * expected one. Each stream is fed whole, one byte at a time and in sevens, and the receiver is
 * drained after every piece, so headers and payloads get split at many points.
 */
#include "MbProtocol/ReceiverStreams.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "ESS/Exception.h"
#include "MbProtocol/MbProtoTestRecords.h"
#include "MbProtocol/PackReceiver.h"
#include "MbProtocol/Packet.h"
#include "Utils/Text/StringConv.h"

namespace ReceiverStreamsTests
{
    namespace
    {
        using MbProtoTest::StreamCase;

        // Peeks until the receiver has nothing complete, noting each outcome.
        void Drain(MbProtocol::PackReceiver& receiver, std::vector<std::string>& outcomes)
        {
            // Ends only when a peek returns null, so a peek that throws must also have consumed
            // what it refused; otherwise the same bytes would fail forever.
            for (;;)
            {
                try
                {
                    const boost::shared_ptr<MbProtocol::Packet> p = receiver.PeekPacket();
                    if (!p)
                        return;
                    outcomes.push_back(p->Data() ? MbProtocol::FormatTypeid(p->CommandType()) : "unknown");
                }
                catch (const MbProtocol::BadIncomingPacket&)
                {
                    outcomes.push_back("bad");
                }
                catch (const ESS::Exception& e)
                {
                    const std::string message = Utils::WstringToUtf8(e.Message());
                    // Only the start of the message tells the two header failures apart; an ESS
                    // exception with any other text counts as "size".
                    outcomes.push_back(message.rfind("CRC", 0) == 0 ? "crc" : "size");
                }
            }
        }

        std::vector<std::string> Outcomes(const StreamCase& c, std::size_t chunkSize)
        {
            MbProtoTest::Requests requests;
            MbProtoTest::Responses responses;
            MbProtocol::PackReceiver receiver(MbProtocol::c_protoVersion,
                                              c.responses ? static_cast<const MbProtocol::CommandList&>(responses)
                                                          : requests);
            std::vector<std::string> outcomes;
            // The last piece may be shorter: 16 bytes in sevens go in as 7, 7 and 2. A chunk size
            // of zero would not advance.
            for (std::size_t offset = 0; offset < c.stream.size(); offset += chunkSize)
            {
                const std::size_t length = std::min(chunkSize, c.stream.size() - offset);
                receiver.Put(Utils::ByteArray(c.stream.data() + offset, length));
                Drain(receiver, outcomes);
            }
            return outcomes;
        }
    }

    // What the receiver makes of a stream does not depend on how it is cut.
    TEST(ReceiverStreams, OutcomesDoNotDependOnTheChunking)
    {
        for (const StreamCase& c : MbProtoTest::StreamCases())
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.outcomes, Outcomes(c, c.stream.size()));
            EXPECT_EQ(c.outcomes, Outcomes(c, 1));
            EXPECT_EQ(c.outcomes, Outcomes(c, 7));
        }
    }
}
