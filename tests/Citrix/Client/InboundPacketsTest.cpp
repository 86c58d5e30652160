// The queue of channel packets waiting for the transport's thread, on its
// own: the bound, the drops until the queue is taken whole, the slices and
// when a take is asked for.

#include "Citrix/Client/InboundPackets.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Client/CitrixClient.h"
#include "MediaBridgeControl/MbcTransport.h"

namespace CitrixClientTests
{
    namespace
    {
        using Citrix::Client::InboundPackets;
        using testing::ElementsAreArray;

        constexpr std::size_t c_cost = InboundPackets::c_packetCost;

        bool Put(InboundPackets& queue, std::size_t size)
        {
            const std::string bytes(size, 'x');
            return queue.Put(size == 0 ? nullptr : bytes.data(), size);
        }

        std::vector<std::size_t> Sizes(const InboundPackets::Taken& taken)
        {
            std::vector<std::size_t> sizes;
            for (const Utils::ByteArray& packet : taken.packets)
                sizes.push_back(packet.Size());
            return sizes;
        }

        struct SliceCase
        {
            const char* name;
            std::vector<std::size_t> queued;
            std::size_t maxBytes;
            std::vector<std::size_t> taken;
        };

        // A slice counts each packet as the bound does, bytes and cost, and
        // takes the oldest one whatever its size.
        TEST(InboundPacketsTest, SliceTakesTheOldestWithinItsBytesAndAlwaysOne)
        {
            const SliceCase cases[] = {
                {"all fit", {10, 20}, 30 + 2 * c_cost, {10, 20}},
                {"cut one byte short", {10, 20}, 30 + 2 * c_cost - 1, {10}},
                {"the oldest over the slice", {500, 1}, 100, {500}},
                {"empty packets count", {0, 0, 0, 0}, 2 * c_cost, {0, 0}},
                {"in order, never skipping ahead", {10, 500, 1}, 200, {10}},
            };
            for (const SliceCase& c : cases)
            {
                SCOPED_TRACE(c.name);
                InboundPackets queue(1 << 20);
                for (std::size_t size : c.queued)
                    Put(queue, size);
                const InboundPackets::Taken taken = queue.Take(c.maxBytes);
                EXPECT_THAT(Sizes(taken), ElementsAreArray(c.taken));
                EXPECT_EQ(taken.more, c.taken.size() < c.queued.size());
            }
        }

        // One take asked for at a time: the Put that finds none asked for
        // asks; a take that leaves packets says so, and the one that leaves
        // the queue empty lets the next Put ask again.
        TEST(InboundPacketsTest, OneTakeIsAskedForUntilATakeLeavesTheQueueEmpty)
        {
            InboundPackets queue(1 << 20);
            EXPECT_TRUE(Put(queue, 100));
            EXPECT_FALSE(Put(queue, 100));
            InboundPackets::Taken taken = queue.Take(1);
            EXPECT_TRUE(taken.more);
            EXPECT_FALSE(Put(queue, 100));
            taken = queue.Take(1);
            EXPECT_TRUE(taken.more);
            taken = queue.Take(1 << 20);
            EXPECT_FALSE(taken.more);
            EXPECT_THAT(Sizes(taken), ElementsAreArray({100}));
            EXPECT_TRUE(Put(queue, 100));
        }

        // Past the bound a packet is dropped, and every one after it until
        // the queue has been taken whole, however many slices that takes;
        // the drops are told once, at the next take.
        TEST(InboundPacketsTest, PastTheBoundPacketsAreDroppedUntilTheQueueIsTakenWhole)
        {
            InboundPackets queue(3 * (1000 + c_cost));
            for (int i = 0; i < 3; ++i)
                Put(queue, 1000);
            EXPECT_FALSE(Put(queue, 1000));
            InboundPackets::Taken taken = queue.Take(1000 + c_cost);
            EXPECT_EQ(taken.droppedPackets, 1u);
            EXPECT_EQ(taken.droppedBytes, 1000u);
            // Room again, yet the gap goes on until the queue is empty.
            EXPECT_FALSE(Put(queue, 1));
            taken = queue.Take(1000 + c_cost);
            EXPECT_EQ(taken.droppedPackets, 1u);
            EXPECT_EQ(taken.droppedBytes, 1u);
            EXPECT_TRUE(taken.more);
            taken = queue.Take(1000 + c_cost);
            EXPECT_FALSE(taken.more);
            EXPECT_EQ(taken.droppedPackets, 0u);
            EXPECT_TRUE(Put(queue, 1000));
            EXPECT_THAT(Sizes(queue.Take(1 << 20)), ElementsAreArray({1000}));
        }

        // An empty queue takes a packet past the bound: nothing else waits.
        TEST(InboundPacketsTest, EmptyQueueTakesAPacketPastTheBound)
        {
            InboundPackets queue(100);
            EXPECT_TRUE(Put(queue, 1000));
            EXPECT_FALSE(Put(queue, 1));
            const InboundPackets::Taken taken = queue.Take(1 << 20);
            EXPECT_THAT(Sizes(taken), ElementsAreArray({1000}));
            EXPECT_EQ(taken.droppedPackets, 1u);
        }

        // All that a softphone may have in flight, in packets of the
        // channel's usual size, waits within the plug-in's bound: a media
        // bridge start that holds the thread up costs no session.
        TEST(InboundPacketsTest, WhatASoftphoneMayHaveInFlightAllWaitsWithinThePluginsBound)
        {
            const std::size_t packet = 1400;
            const std::size_t count = MediaBridgeControl::c_mbcMaxInFlightBytes / packet + 1;
            InboundPackets queue(Citrix::Client::c_maxInboundBytes);
            const std::string bytes(packet, 'x');
            for (std::size_t i = 0; i < count; ++i)
                queue.Put(bytes.data(), bytes.size());
            std::size_t taken = 0;
            InboundPackets::Taken slice;
            do
            {
                slice = queue.Take(Citrix::Client::c_inboundSliceBytes);
                EXPECT_EQ(slice.droppedPackets, 0u);
                taken += slice.packets.size();
            } while (slice.more);
            EXPECT_EQ(taken, count);
        }
    }
}
