#pragma once

// The logging benchmark: how many records per second one thread gets through
// Log::Add, the level test, the root, a formatter and a device. Two named
// application entries (keep-console):
//   "QmLogBenchV2"         six profiles (file or null device, CSV or null
//                          formatter, formatted or plain narrow or wide
//                          text, and one of disabled records);
//   "QmLogBenchLoopV2 [n]" n records (without n: no end in practice) of wide
//                          text through the CSV formatter to the null device.
// Each profile runs on a new node R.Bench-<n> and replaces the process-wide
// root's directions with its only direction "bench-dir" (file profiles write
// a CSV file into the private temporary log directory); the earlier
// directions are not restored. One result line per profile on standard
// output.
//
// Runs on the entry's thread. Throws what the file device's creation throws,
// and BadLexicalCast for a count that is not a number.

#include <cstdint>
#include <string>

#include "Utils/App/ArgStringList.h"

namespace QmLogV2
{
    // count * 1000 / elapsedMs without overflow (the largest value when the
    // rate itself does not fit); elapsedMs must not be 0.
    std::uint64_t BenchRecordsPerSecond(std::uint64_t count, std::uint32_t elapsedMs);

    // "<rate> rec/sec for profile '<profile>'; elapsed <ms> ms", or for 99 ms
    // and less "Too fast for profile '<profile>'".
    std::string BenchResultLine(std::uint64_t count, std::uint32_t elapsedMs, const std::string& profile);

    // The record counts of QmLogBenchV2's profiles: each profile of active
    // records, and the one of disabled records.
    struct BenchCounts
    {
        std::uint64_t active = 131072;
        std::uint64_t inactive = 41943040;
    };

    // QmLogBenchV2's six profiles with the given counts; the entry runs them
    // with the defaults above.
    void RunBenchProfiles(const BenchCounts& counts);

    int QmLogBenchV2(const Utils::ArgStringList& args);
    int QmLogBenchLoopV2(const Utils::ArgStringList& args);
}
