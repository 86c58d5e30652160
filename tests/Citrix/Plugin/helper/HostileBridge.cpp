// HostileBridge: a media bridge that breaks the segment's layout, installed
// by the plug-in's tests as "MediaBridge" in place of the stand-in. The
// plug-in's launcher starts it as
//     MediaBridge Citrix <plug-in pid> <segment name>
// in the plug-in's directory.
//
// Its first start in a directory attaches to the segment as the client does
// (link state 1, a moving tick), waits until the plug-in's side polls it as
// connected (the server tick moves), and then writes the bad value of the
// case named in the file "hostile-bridge.case" (one line) at every tick,
// until the link state says that the plug-in has let the segment go. Every
// later start becomes the stand-in "MediaBridge.stand-in" beside it (exec,
// same arguments), so the plug-in's next media bridge works.
//
// Lines on standard output (the plug-in's own, inherited):
//   hostile-bridge <case> attached
//   hostile-bridge <case> wrote
//   hostile-bridge <case> dropped      the plug-in set link state 2
//   hostile-bridge error <text>        the case could not run (exit 1)
// Each start appends "pid=<pid>" to "hostile-bridge.starts" first.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <QSharedMemory>
#include <QString>

#include "QtSharedMemTransp/Segment.h"

namespace
{
    namespace Seg = QtSharedMemTransp::Segment;

    const char c_caseFile[] = "hostile-bridge.case";
    const char c_startsFile[] = "hostile-bridge.starts";
    const char c_standIn[] = "MediaBridge.stand-in";

    // A peer that stops ticking is a drop of its own; this one ticks faster
    // than the plug-in's 1000 ms peer time-out by far.
    constexpr auto c_tickPeriod = std::chrono::milliseconds(20);
    // Only turns a plug-in that never reacts into an end of this process.
    constexpr auto c_safetyLimit = std::chrono::seconds(60);

    void Line(const std::string& text)
    {
        // One write: the plug-in's process writes lines to the same output.
        const std::string line = "hostile-bridge " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    struct Rings
    {
        std::uint32_t sizeA;
        std::uint32_t sizeB;

        std::size_t RingAWrite() const { return Seg::c_ringAOffset; }
        std::size_t RingARead() const { return Seg::c_ringAOffset + 4; }
        std::size_t RingBWrite() const { return Seg::RingBOffset(sizeA); }
        std::size_t RingBRead() const { return Seg::RingBOffset(sizeA) + 4; }
    };

    struct HostileCase
    {
        const char* name;
        void (*write)(std::uint8_t* segment, const Rings& rings);
        // Written again at every tick: the plug-in may store its own words
        // between its check and its next use of them.
        bool repeat;
    };

    // Offsets at and far beyond the rings' ends, in the words the client
    // owns and in those it must leave to the plug-in; forged ring sizes that
    // would make an offset look valid; a link state outside the layout's.
    const HostileCase c_cases[] = {
        {"ring-b-write-at-size", [](std::uint8_t* s, const Rings& r) { Seg::StoreWord(s, r.RingBWrite(), r.sizeB); },
         true},
        {"ring-b-write-all-ones", [](std::uint8_t* s, const Rings& r) { Seg::StoreWord(s, r.RingBWrite(), 0xFFFFFFFF); },
         true},
        {"ring-a-read-at-size", [](std::uint8_t* s, const Rings& r) { Seg::StoreWord(s, r.RingARead(), r.sizeA); },
         true},
        {"ring-a-read-int-min", [](std::uint8_t* s, const Rings& r) { Seg::StoreWord(s, r.RingARead(), 0x80000000); },
         true},
        {"ring-a-write-all-ones", [](std::uint8_t* s, const Rings& r) { Seg::StoreWord(s, r.RingAWrite(), 0xFFFFFFFF); },
         true},
        {"ring-b-read-int-max", [](std::uint8_t* s, const Rings& r) { Seg::StoreWord(s, r.RingBRead(), 0x7FFFFFFF); },
         true},
        {"sizes-forged",
         [](std::uint8_t* s, const Rings& r) {
             Seg::StoreWord(s, Seg::c_sizeAOffset, 0xFFFFFFF0);
             Seg::StoreWord(s, Seg::c_sizeBOffset, 0xFFFFFFF0);
             Seg::StoreWord(s, r.RingBWrite(), 70000);
         },
         true},
        {"link-state-junk", [](std::uint8_t* s, const Rings&) { Seg::StoreWord(s, Seg::c_linkStateOffset, 0xFFFFFFFF); },
         false},
    };

    const HostileCase* FindCase(const std::string& name)
    {
        for (const HostileCase& c : c_cases)
        {
            if (name == c.name)
                return &c;
        }
        return nullptr;
    }

    // True when an earlier start left its line.
    bool RecordStart()
    {
        bool earlier = false;
        {
            std::ifstream in(c_startsFile);
            std::string line;
            earlier = static_cast<bool>(std::getline(in, line));
        }
        std::ofstream(c_startsFile, std::ios::app) << "pid=" << ::getpid() << "\n";
        return earlier;
    }

    int Fail(const std::string& text)
    {
        Line("error " + text);
        return 1;
    }

    int RunCase(const HostileCase& hostile, const char* segmentName)
    {
        QSharedMemory memory(QString::fromUtf8(segmentName));
        if (!memory.attach(QSharedMemory::ReadWrite))
            return Fail("attach: " + memory.errorString().toStdString());
        auto* segment = static_cast<std::uint8_t*>(memory.data());
        Seg::Header header;
        if (Seg::CheckHeader(segment, static_cast<std::size_t>(memory.size()), header))
            return Fail("the plug-in's header does not check");
        const Rings rings{header.m_sizeA, header.m_sizeB};
        const std::string name = hostile.name;

        Seg::StoreWord(segment, Seg::c_linkStateOffset, Seg::c_linkAttached);
        Line(name + " attached");
        const std::uint32_t serverTickAtAttach = Seg::LoadWord(segment, Seg::c_serverTickOffset);
        const auto deadline = std::chrono::steady_clock::now() + c_safetyLimit;
        std::uint32_t tick = 0;
        bool wrote = false;
        while (std::chrono::steady_clock::now() < deadline)
        {
            Seg::StoreWord(segment, Seg::c_clientTickOffset, ++tick);
            if (Seg::LoadWord(segment, Seg::c_linkStateOffset) == Seg::c_linkDisconnected)
            {
                Line(name + " dropped");
                return 0;
            }
            // The server ticks only once it has seen the attach.
            const bool serverConnected = Seg::LoadWord(segment, Seg::c_serverTickOffset) != serverTickAtAttach;
            if (serverConnected && (!wrote || hostile.repeat))
            {
                hostile.write(segment, rings);
                if (!wrote)
                    Line(name + " wrote");
                wrote = true;
            }
            std::this_thread::sleep_for(c_tickPeriod);
        }
        return Fail(name + " the plug-in never let the segment go");
    }
}

int main(int argc, char** argv)
{
    if (argc != 4)
        return Fail("usage: MediaBridge Citrix <plug-in pid> <segment name>");
    if (RecordStart())
    {
        ::execv(c_standIn, argv);
        return Fail(std::string("exec ") + c_standIn);
    }
    std::ifstream in(c_caseFile);
    std::string name;
    std::getline(in, name);
    const HostileCase* hostile = FindCase(name);
    if (hostile == nullptr)
        return Fail("unknown case '" + name + "'");
    return RunCase(*hostile, argv[3]);
}
