// Fuzz target: the shared-memory client's attach and polls over a segment
// whose server is hostile: the client's own link logic (Endpoint) with the
// image as its segment, a clock of the input's choosing, and between the
// polls a peer that writes any word, fills ring A, drains ring B, while the
// client sends and its owner may close the link.
//
// Input: a 16-bit little-endian image size n, then up to n image bytes (the
// rest zero), then a script of steps, each a code byte and one argument byte
// (see Step below); a word store takes four more bytes.
//
// Findings: any access outside the image; any fatal assertion; a header
// taken although its rings do not fit the image, or refused although they
// do, or waited for although the segment is not one whose header is still
// unwritten; a status change the transport never makes (leaving Error, back
// to Initial or Connected after the link went down); bytes handed over that
// are not those between ring A's read and write offsets in ring order; a
// byte of the image changed outside the words and the ring data that the
// client owns.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "FatalAsFinding.h"
#include "QtSharedMemTransp/Endpoint.h"
#include "QtSharedMemTransp/Segment.h"

namespace
{
    namespace Segment = QtSharedMemTransp::Segment;
    using QtSharedMemTransp::Endpoint;
    using QtSharedMemTransp::EventVariant;
    using State = QtSharedMemTransp::Status::State;

    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }

    std::uint32_t Word(const std::uint8_t* image, std::size_t offset)
    {
        std::uint32_t value = 0;
        std::memcpy(&value, image + offset, 4);
        return value;
    }

    void PutWord(std::uint8_t* image, std::size_t offset, std::uint32_t value)
    {
        std::memcpy(image + offset, &value, 4);
    }

    bool HeaderFits(const std::uint8_t* image, std::size_t size)
    {
        if (size < Segment::c_overhead || Word(image, 0) != Segment::c_magic)
            return false;
        const std::uint64_t sizeA = Word(image, 4);
        const std::uint64_t sizeB = Word(image, 8);
        return sizeA > 0 && sizeB > 0 && sizeA + sizeB + Segment::c_overhead <= size && sizeA % 4 == 0;
    }

    // What the client may write, given the header it took (sizes 0: none
    // taken yet, then only the link state).
    std::vector<bool> ClientOwned(std::size_t size, std::uint32_t sizeA, std::uint32_t sizeB)
    {
        std::vector<bool> owned(size, false);
        auto mark = [&](std::size_t from, std::size_t count) {
            for (std::size_t i = from; i < from + count && i < size; ++i)
                owned[i] = true;
        };
        if (size >= Segment::c_overhead)
            mark(Segment::c_linkStateOffset, 4);
        if (sizeA != 0)
        {
            const std::size_t ringB = Segment::RingBOffset(sizeA);
            mark(Segment::c_clientTickOffset, 4);
            mark(Segment::c_ringAOffset + 4, 4); // ring A's read offset
            mark(ringB, 4);                      // ring B's write offset
            mark(ringB + 8, sizeB);
        }
        return owned;
    }

    // The steps of the script.
    enum Step : std::uint8_t
    {
        PollAfter,   // argument: 10 ms steps of the clock before the poll
        PeerStore,   // argument: word index (modulo the words); four bytes: the value
        PeerFill,    // argument: bytes the peer writes into ring A, as far as they fit; the peer ticks
        PeerDrain,   // the peer takes everything in ring B
        ClientSend,  // argument: 8-byte units the client sends
        OwnerClose,  // the owner ends the link
        StepCount,
    };

    class Run
    {
    public:
        Run(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

        void Go()
        {
            if (m_size < 2)
                return;
            const std::size_t imageSize = std::min<std::size_t>(m_data[0] | (m_data[1] << 8), 1u << 15);
            m_pos = 2;
            const std::size_t given = std::min(imageSize, m_size - m_pos);
            // Exactly the image's bytes, so that one byte beyond is an
            // overrun; new[] aligns the words.
            m_imageSize = imageSize;
            m_image.reset(new std::uint8_t[std::max<std::size_t>(imageSize, 1)]());
            std::memcpy(m_image.get(), m_data + m_pos, given);
            m_pos += given;

            QtSharedMemTransp::ProfileBase profile;
            profile.m_peerTimeoutMs = 1000;
            profile.m_sendQueueFactor = 2.0;
            Endpoint end(false, profile, [this](const EventVariant& event) { m_events.push_back(event); });

            const bool fits = HeaderFits(m_image.get(), m_imageSize);
            const bool unwritten = m_imageSize >= Segment::c_overhead && Word(m_image.get(), 0) == 0 &&
                                   Word(m_image.get(), Segment::c_linkStateOffset) == Segment::c_linkWaiting;
            Step0(end, [&]() { end.Attach(m_image.get(), m_imageSize, m_now); });
            const State state = end.GetStatus().m_state;
            Check(fits == (state == State::Connected));
            Check(unwritten == (state == State::Initial));

            while (m_pos + 2 <= m_size)
            {
                const auto step = static_cast<Step>(m_data[m_pos] % StepCount);
                const std::uint8_t arg = m_data[m_pos + 1];
                m_pos += 2;
                switch (step)
                {
                case PollAfter:
                    m_now += std::chrono::milliseconds(10 * arg);
                    Step0(end, [&]() { end.Poll(m_now, ++m_tick); });
                    break;
                case PeerStore:
                    Store(arg);
                    break;
                case PeerFill:
                    Fill(arg);
                    break;
                case PeerDrain:
                    Drain();
                    break;
                case ClientSend:
                    Step0(end, [&]() { end.Send(Bytes(8 * static_cast<std::size_t>(arg))); });
                    break;
                case OwnerClose:
                    Step0(end, [&]() { end.Close(); });
                    break;
                default:
                    break;
                }
            }
        }

    private:
        // One call of the client with its checks: what it wrote, what it
        // handed over and how its status moved.
        template <class TFn>
        void Step0(Endpoint& end, TFn fn)
        {
            const std::string before(reinterpret_cast<const char*>(m_image.get()), m_imageSize);
            const std::string expected = RingAContent();
            const State stateBefore = end.GetStatus().m_state;
            const std::wstring textBefore = end.GetStatus().m_text;
            m_events.clear();
            fn();

            if (end.GetStatus().m_state == State::Connected && m_sizeA == 0)
            {
                m_sizeA = Word(m_image.get(), 4);
                m_sizeB = Word(m_image.get(), 8);
            }
            const std::vector<bool> owned = ClientOwned(m_imageSize, m_sizeA, m_sizeB);
            for (std::size_t i = 0; i < m_imageSize; ++i)
                Check(owned[i] || static_cast<char>(m_image[i]) == before[i]);

            const State stateAfter = end.GetStatus().m_state;
            if (stateBefore == State::Error)
                Check(stateAfter == State::Error && end.GetStatus().m_text == textBefore);
            if (stateBefore != State::Initial)
                Check(stateAfter != State::Initial);
            if (stateBefore == State::Disconnected)
                Check(stateAfter != State::Connected);
            Check(stateAfter == State::Connected || stateAfter == State::Initial || !end.GetStatus().m_text.empty());

            std::size_t data = 0;
            for (const EventVariant& event : m_events)
            {
                Check(event.index() != 0);
                if (const auto* bytes = std::get_if<QtSharedMemTransp::Event::Data>(&event))
                {
                    ++data;
                    Check(!bytes->m_bytes.IsEmpty());
                    Check(std::string(reinterpret_cast<const char*>(bytes->m_bytes.Data()), bytes->m_bytes.Size()) ==
                          expected);
                }
            }
            Check(data <= 1);
        }

        // Ring A's bytes in use, in ring order, as the image holds them now;
        // empty while its offsets are not usable.
        std::string RingAContent() const
        {
            if (m_sizeA == 0)
                return std::string();
            const std::uint32_t write = Word(m_image.get(), Segment::c_ringAOffset);
            const std::uint32_t read = Word(m_image.get(), Segment::c_ringAOffset + 4);
            if (write >= m_sizeA || read >= m_sizeA)
                return std::string();
            std::string res;
            for (std::uint32_t i = read; i != write; i = (i + 1) % m_sizeA)
                res += static_cast<char>(m_image[32 + i]);
            return res;
        }

        void Store(std::uint8_t index)
        {
            if (m_imageSize < 4 || m_pos + 4 > m_size)
                return;
            const std::size_t offset = (index % (m_imageSize / 4)) * 4;
            std::memcpy(m_image.get() + offset, m_data + m_pos, 4);
            m_pos += 4;
        }

        void Fill(std::uint8_t count)
        {
            if (m_sizeA == 0)
                return;
            PutWord(m_image.get(), Segment::c_serverTickOffset, ++m_peerTick);
            std::uint32_t write = Word(m_image.get(), Segment::c_ringAOffset);
            const std::uint32_t read = Word(m_image.get(), Segment::c_ringAOffset + 4);
            if (write >= m_sizeA || read >= m_sizeA)
                return;
            const std::uint32_t used = write >= read ? write - read : write + m_sizeA - read;
            const std::uint32_t n = std::min<std::uint32_t>(count, m_sizeA - 1 - used);
            for (std::uint32_t i = 0; i < n; ++i)
            {
                m_image[32 + write] = static_cast<std::uint8_t>(m_peerTick + i);
                write = (write + 1) % m_sizeA;
            }
            PutWord(m_image.get(), Segment::c_ringAOffset, write);
        }

        void Drain()
        {
            if (m_sizeA == 0)
                return;
            const std::size_t ringB = Segment::RingBOffset(m_sizeA);
            PutWord(m_image.get(), ringB + 4, Word(m_image.get(), ringB));
        }

        Utils::ByteArray Bytes(std::size_t count) const
        {
            Utils::ByteArray res(count, 0);
            for (std::size_t i = 0; i < count; ++i)
                res.Data()[i] = m_size == 0 ? 0 : m_data[(m_pos + i) % m_size];
            return res;
        }

        const std::uint8_t* const m_data;
        const std::size_t m_size;
        std::size_t m_pos = 0;
        std::unique_ptr<std::uint8_t[]> m_image;
        std::size_t m_imageSize = 0;
        // The sizes of the header the client took; 0 before.
        std::uint32_t m_sizeA = 0;
        std::uint32_t m_sizeB = 0;
        Endpoint::Clock::time_point m_now{std::chrono::hours(1)};
        std::uint32_t m_tick = 0;
        std::uint32_t m_peerTick = 0;
        std::vector<EventVariant> m_events;
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();
    Run(data, size).Go();
    return 0;
}
