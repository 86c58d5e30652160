// Records per second through the log tree (node level test, record, root,
// formatter, device) side by side with a synchronous spdlog logger given the
// same text and argument:
//   - a CSV log file flushed per record vs basic_file_sink_mt flushed on every
//     level, with a pattern of similar width (time, thread, name, level, text);
//   - the null formatter and DevNull vs null_sink_mt;
//   - disabled records (the node at Important) vs a logger at level err;
// each from one thread and from four at once. Compare within one run only.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/DevNull.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "QmLogV2/Output/NullFormatter.h"

namespace
{
    namespace fs = std::filesystem;
    using namespace QmLogV2;

    const char* const c_pattern = "%H:%M:%S.%e %m/%d|%t| [%n] | [%l] |%v";

    // The files of one run, removed when the program ends.
    class ScratchDir
    {
    public:
        ScratchDir()
        {
            std::string pattern = (fs::temp_directory_path() / "LogBench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr)
                std::abort();
            m_path = pattern;
        }
        ~ScratchDir() { fs::remove_all(m_path); }

        const fs::path& Path() const { return m_path; }

    private:
        fs::path m_path;
    };

    const ScratchDir& Scratch()
    {
        static const ScratchDir dir;
        return dir;
    }

    enum class Sink
    {
        File,
        Null,
        Disabled,
    };

    // The benchmark's node "Bench-<n>" under R, with the root's directions
    // replaced by the one "bench-dir" of the sink. Made by thread 0 before the
    // timed loop; the others wait at the loop's start.
    std::unique_ptr<Log> MakeBenchLog(Sink sink)
    {
        // The default directions' early file is of no use here.
        static std::once_flag s_tmpFileDeleted;
        std::call_once(s_tmpFileDeleted, DeleteDefaultTmpFile);
        LogRoot& root = Instance();
        root.ChangeDirections([&](LogDirections& dirs) {
            dirs.Clear();
            if (sink == Sink::File)
                dirs.Add(LogDirections::Direction("bench-dir", CreateCsvFormatter(),
                                                  CreateLogFileOutput(Scratch().Path().wstring(), root).m_device));
            else
                dirs.Add(LogDirections::Direction("bench-dir", boost::make_shared<NullFormatter>(),
                                                  boost::make_shared<DevNull>()));
        });
        auto log = std::make_unique<Log>(RootNode(), "Bench", true, ChildrenDetach::Forbidden);
        log->SetLevel(LevelToMask(sink == Sink::Disabled ? 1 : 16), true);
        return log;
    }

    std::shared_ptr<spdlog::logger> MakePeer(Sink sink)
    {
        static int s_count = 0;
        const std::string name = "Peer-" + std::to_string(s_count++);
        std::shared_ptr<spdlog::sinks::sink> out;
        if (sink == Sink::File)
            out = std::make_shared<spdlog::sinks::basic_file_sink_mt>((Scratch().Path() / (name + ".log")).string(),
                                                                      true);
        else
            out = std::make_shared<spdlog::sinks::null_sink_mt>();
        auto logger = std::make_shared<spdlog::logger>(name, out);
        logger->set_pattern(c_pattern);
        logger->flush_on(spdlog::level::trace);
        logger->set_level(sink == Sink::Disabled ? spdlog::level::err : spdlog::level::trace);
        return logger;
    }

    std::unique_ptr<Log> g_log;                 // set by thread 0 around each run
    std::shared_ptr<spdlog::logger> g_peer;     // set by thread 0 around each run

    void Ours(benchmark::State& state, Sink sink)
    {
        if (state.thread_index() == 0)
            g_log = MakeBenchLog(sink);
        std::uint64_t i = 0;
        for (auto _ : state)
            g_log->Add(g_info, "loop {} value", i++);
        state.SetItemsProcessed(state.iterations());
        if (state.thread_index() == 0)
            g_log.reset();
    }

    void Spdlog(benchmark::State& state, Sink sink)
    {
        if (state.thread_index() == 0)
            g_peer = MakePeer(sink);
        std::uint64_t i = 0;
        for (auto _ : state)
            g_peer->info("loop {} value", i++);
        state.SetItemsProcessed(state.iterations());
        if (state.thread_index() == 0)
            g_peer.reset();
    }

    void BM_FileCsv_Ours(benchmark::State& state) { Ours(state, Sink::File); }
    void BM_FileCsv_Spdlog(benchmark::State& state) { Spdlog(state, Sink::File); }
    void BM_Null_Ours(benchmark::State& state) { Ours(state, Sink::Null); }
    void BM_Null_Spdlog(benchmark::State& state) { Spdlog(state, Sink::Null); }
    void BM_Disabled_Ours(benchmark::State& state) { Ours(state, Sink::Disabled); }
    void BM_Disabled_Spdlog(benchmark::State& state) { Spdlog(state, Sink::Disabled); }
}

BENCHMARK(BM_FileCsv_Ours)->Name("LogFileCsv/ours")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FileCsv_Spdlog)->Name("LogFileCsv/peer")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Null_Ours)->Name("LogNull/ours")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Null_Spdlog)->Name("LogNull/peer")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Disabled_Ours)->Name("LogDisabled/ours")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Disabled_Spdlog)->Name("LogDisabled/peer")->Threads(1)->Threads(4)->UseRealTime();
