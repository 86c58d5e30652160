/*
 * Feeds hand-made benchmark JSON to PerfReport::WriteReport and checks single lines of the text it
 * returns. RunJson builds one run, Output wraps the runs with a shared machine context, and Lines
 * splits the report so that a whole table row can be matched. Each ProgramOutput pairs a program's
 * name with its JSON text, and the tests show that runs are matched inside one such output. The
 * last test feeds malformed texts and expects BadOutput.
 */
#include "PerfReport.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
    using PerfReport::ProgramOutput;
    using testing::Contains;
    using testing::HasSubstr;

    // The object is left open here: Output adds the brace that closes it.
    const char* const c_context = R"("context": {
        "date": "2026-12-15T15:00:00+00:00", "host_name": "box", "num_cpus": 8, "mhz_per_cpu": 2000,
        "cpu_scaling_enabled": false, "caches": [], "load_avg": [0.5, 0.4, 0.3],
        "library_build_type": "debug", "cpu_model": "Test CPU 3000")";

    // Puts the runs between the brackets as they stand, so the caller supplies the commas between
    // them.
    std::string Output(const std::string& runs)
    {
        return std::string("{") + c_context + "},\n\"benchmarks\": [" + runs + "]}";
    }

    // The counters follow the closing quote of the time unit directly, so a non-empty string has
    // to begin with a comma to keep the JSON valid.
    std::string RunJson(const std::string& name, double realTime, double cpuTime, const std::string& unit,
                    const std::string& counters = "")
    {
        std::ostringstream run;
        run << R"({"name": ")" << name << R"(", "run_name": ")" << name
            << R"(", "run_type": "iteration", "repetitions": 1, "repetition_index": 0, "threads": 1, )"
            << R"("iterations": 1000, "real_time": )" << realTime << R"(, "cpu_time": )" << cpuTime
            << R"(, "time_unit": ")" << unit << "\"" << counters << "}";
        return run.str();
    }

    // getline drops the line ends, so an expected row must equal a full line, and a trailing
    // newline adds no empty entry.
    std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Copy/peer runs in another program: a different run, never its peer.
    TEST(PerfReportTest, PairsByNameWithinOneRunAndMarksAMissingPeer)
    {
        // Real and CPU times differ on purpose. Crc32 has to give 20 / 10 = 2.00 from CPU time,
        // where real time would give 21 / 11 = 1.91. Post carries the real_time suffix and has to
        // give 30 / 10 = 3.00, where its CPU times would give 4 / 4 = 1.00.
        const std::string relay = Output(
            RunJson("Crc32/ours/64", 21, 20, "ns", R"(, "bytes_per_second": 3.2e9)") + "," +
            RunJson("Copy/ours/64", 5, 5, "ns") + "," +
            RunJson("Post/ours/real_time", 30, 4, "us") + "," +
            RunJson("Crc32/peer/64", 11, 10, "ns", R"(, "bytes_per_second": 6.4e9)") + "," +
            RunJson("Post/peer/real_time", 10, 4, "us"));
        const std::string other = Output(RunJson("Copy/peer/64", 7, 7, "ns"));

        const std::vector<std::string> lines =
            Lines(PerfReport::WriteReport({ProgramOutput{"Bench1", relay}, ProgramOutput{"Bench2", other}}, "Release"));

        // CPU time unless the benchmark measures real time; the goal stated
        // for the measure, "-" where none is.
        EXPECT_THAT(lines, Contains("| Crc32 | 64 | 20.0 ns | 10.0 ns | 2.00 | ratio <= 1 |"));
        EXPECT_THAT(lines, Contains("| Post | - | 30.0 us | 10.0 us | 3.00 | - |"));
        // Both programs contribute a Copy row, each with the other side reported as absent and no
        // ratio.
        EXPECT_THAT(lines, Contains("| Copy | 64 | 5.00 ns | no peer in this run | - | - |"));
        EXPECT_THAT(lines, Contains("| Copy | 64 | not in this run | 7.00 ns | - | - |"));
    }

    TEST(PerfReportTest, RelayRoundTripAgainstItsBoundAndMachineFromTheContext)
    {
        // The counters have more digits than the report shows: 12.26 becomes 12.3, 141.26 becomes
        // 141 and 5.4 becomes 5.40, three significant digits each. Whole counts such as writes and
        // sessions print plainly.
        const std::string relay = Output(
            RunJson("BM_RoundTrip/frame_reads/bytes:64/period_ms:1/iterations:100/manual_time", 118, 3, "ms",
                R"(, "bytes": 64, "writes": 1, "p50_ms": 120, "p99_ms": 160, "bound_ms": 151, "p99_per_bound": 1.06)") +
            "," +
            RunJson("BM_IdleResidentMemory/iterations:1", 1000, 2, "ms",
                R"(, "vmrss_mb": 31.5, "plugin_mb": 12.26, "sonvale_lib_mb": 4.5, "limit_mb": 20)") +
            "," +
            RunJson("BM_RequestsPeakMemory/requests:64/window:64/iterations:3", 7000, 800, "ms",
                R"(, "peak_above_idle_mib": 141.26, "bound_mib": 128.001, "idle_mib": 17.7, "sessions": 3, )"
                R"("resent": 128)") +
            "," +
            RunJson("BM_TickStillness/requests:32/window:32/iterations:3", 110000, 4000, "ms",
                R"(, "longest_still_ms": 831.47, "poll_ms": 50, "peer_timeout_ms": 1000, "one_session": 0, )"
                R"("read_gap_ms": 5.4)"));

        const std::string report = PerfReport::WriteReport({ProgramOutput{"PluginRelayBench", relay}}, "Release");
        const std::vector<std::string> lines = Lines(report);

        // The iterations and manual_time parts of the run's name are gone, while the parts that
        // tell the variants apart stay.
        EXPECT_THAT(lines, Contains("| BM_RoundTrip/frame_reads/bytes:64/period_ms:1 | 1 | 120 | 160 | 151 | 1.06 |"));
        EXPECT_THAT(lines, Contains("| BM_IdleResidentMemory | 12.3 | <= 20.0 MB | 31.5 | 4.50 |"));
        EXPECT_THAT(lines, Contains("| BM_RequestsPeakMemory/requests:64/window:64 | 141 | 128 | 17.7 | 3 |"));
        // The one_session counter of 0 is shown as the word "no".
        EXPECT_THAT(lines, Contains("| BM_TickStillness/requests:32/window:32 | 831 | 50 | 1000 | 5.40 | no |"));
        // Model rows only: no pair table holds them.
        EXPECT_THAT(report, testing::Not(HasSubstr("no peer in this run")));
        EXPECT_THAT(lines, Contains("- Machine: 8 cores, Test CPU 3000, 2000 MHz"));
        EXPECT_THAT(lines, Contains("- Date: 2026-12-15T15:00:00+00:00"));
        // The build type is the argument of WriteReport; the context's own "debug" value appears
        // in a separate note.
        EXPECT_THAT(lines, Contains("- Build type: Release"));
        EXPECT_THAT(lines, Contains(HasSubstr("\"library_build_type\": \"debug\". Debian builds")));
    }

    TEST(PerfReportTest, RejectsTextThatIsNotBenchmarkOutput)
    {
        // In order: no text, a cut-off array, no context, benchmarks that are not an array, a run
        // without a name, and a top level that is not an object.
        const char* const c_bad[] = {
            "",
            "{\"context\": {}, \"benchmarks\": [",
            "{\"benchmarks\": []}",
            "{\"context\": {}, \"benchmarks\": {}}",
            "{\"context\": {}, \"benchmarks\": [{\"real_time\": 1}]}",
            "[]",
        };
        for (const char* text : c_bad)
            EXPECT_THROW(PerfReport::WriteReport({ProgramOutput{"Bad", text}}, "Release"), PerfReport::BadOutput)
                << text;
    }
}
