#pragma once

// The performance report: Google Benchmark's JSON output of the benchmark
// programs of one run, written as Markdown.
//
// A measure is paired with its peer by name within one program's output:
// "<Measure>/ours/<args>" against "<Measure>/peer/<args>". A side whose
// other side is missing from that output is marked, never compared with
// another run's figure. Complexity fits (JSON reader) and the end-to-end
// relay's counters (round trip against its poll-bound model, the outbound
// burst, the resident memory, the stillness of the plug-in's tick) have no
// peer and are read against their goal or model only.

#include <stdexcept>
#include <string>
#include <vector>

namespace PerfReport
{
    // One program's output: its name (the section title) and its JSON text.
    struct ProgramOutput
    {
        std::string m_program;
        std::string m_json;
    };

    class BadOutput : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // The Markdown report of one run. The machine, the CPU model and the date
    // come from the first output's "context" (the CPU model from the key
    // "cpu_model" that the run adds with --benchmark_context).
    // Throws BadOutput when a text is not Google Benchmark's JSON output.
    std::string WriteReport(const std::vector<ProgramOutput>& outputs, const std::string& buildType);
}
