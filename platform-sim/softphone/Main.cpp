// sim-softphone: the stand-in softphone as a program. See c_usage.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "AppUtils/AppConfig.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Utils/StringConv.h"
#include "softphone/Softphone.h"

namespace
{
    const char c_usage[] =
        "Usage: sim-softphone --socket PATH [options]\n"
        "The session side of the channel: connects to the UNIX socket PATH of\n"
        "sim-ica-host (retrying until it listens), runs the session transport as\n"
        "the server over it and plays a payload script. Every payload must come\n"
        "back from the plug-in unchanged and in order; payloads whose echo a\n"
        "closed session lost are sent again in the next session.\n"
        "\n"
        "Options:\n"
        "  --buff-len N         the channel's largest packet, the slice size (default 1400)\n"
        "  --script LIST        payload sizes, comma-separated; SIZExCOUNT repeats a size\n"
        "                       (default: sizes around one and two slices, 1 byte to 60 KiB)\n"
        "  --window N           payloads in flight at most (default 1)\n"
        "  --timeout S          give up after S seconds (default 60)\n"
        "  --config-dir DIR     the directory of \"config.ini\" (default: an empty\n"
        "                       temporary directory, removed at the end)\n"
        "  --log FILE           the log, as FILE with \"_pid<pid>\" added (default: none)\n"
        "\n"
        "Output: one line per event on the standard output:\n"
        "  script N payloads window W               the script about to run\n"
        "  session N up                             a session opened\n"
        "  session N down CAUSE                     it closed, with the DiscCause name\n"
        "  mismatch I got L bytes, expected M       payload I came back changed\n"
        "  mismatch extra got L bytes               data after the last payload\n"
        "then the summary:\n"
        "  payloads N sent S resent R received V intact I mismatches M\n"
        "  sessions N: CAUSE|open, ...              each session's end\n"
        "  round-trip p50 X ms p99 Y ms             of the intact payloads\n"
        "  result pass | result fail timeout | result fail payloads\n"
        "  exit CODE                                0 pass; 1 bad use or set-up; 2 fail\n";

    void Line(const std::string& text)
    {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    struct Arguments
    {
        PlatformSim::SoftphoneOptions phone;
        bool scriptGiven = false;
        std::string configDir;
        std::string logFile;
    };

    unsigned long Number(const std::string& text, unsigned long min, unsigned long max)
    {
        size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 10);
        if (text.empty() || text[0] == '-' || used != text.size() || value < min || value > max)
            throw std::invalid_argument("bad number " + text);
        return value;
    }

    std::vector<size_t> ParseScript(const std::string& text)
    {
        std::vector<size_t> sizes;
        size_t start = 0;
        while (start <= text.size())
        {
            const size_t end = std::min(text.find(',', start), text.size());
            const std::string item = text.substr(start, end - start);
            const size_t x = item.find('x');
            const size_t size = Number(item.substr(0, x), 1, 60 * 1024);
            const size_t count = x == std::string::npos ? 1 : Number(item.substr(x + 1), 1, 10000);
            sizes.insert(sizes.end(), count, size);
            start = end + 1;
        }
        return sizes;
    }

    Arguments Parse(int argc, char** argv)
    {
        Arguments args;
        for (int i = 1; i < argc; ++i)
        {
            const std::string name = argv[i];
            if (name == "--help")
            {
                std::fputs(c_usage, stdout);
                std::exit(0);
            }
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(name + " needs a value");
                return argv[++i];
            };
            if (name == "--socket")
                args.phone.socketPath = value();
            else if (name == "--buff-len")
                args.phone.buffLen = Number(value(), 1, 65535);
            else if (name == "--script")
            {
                args.phone.script = ParseScript(value());
                args.scriptGiven = true;
            }
            else if (name == "--window")
                args.phone.window = unsigned(Number(value(), 1, 100000));
            else if (name == "--timeout")
                args.phone.timeout = std::chrono::seconds(Number(value(), 1, 86400));
            else if (name == "--config-dir")
                args.configDir = value();
            else if (name == "--log")
                args.logFile = value();
            else
                throw std::invalid_argument("unknown option " + name);
        }
        if (args.phone.socketPath.empty())
            throw std::invalid_argument("--socket is required");
        if (!args.scriptGiven)
            args.phone.script = PlatformSim::DefaultScript(args.phone.buffLen);
        return args;
    }

    // The process's start-up: the executable's name, the deferred
    // initialisers, the log's directions and the configuration.
    void SetUp(int argc, char** argv, const Arguments& args, const std::string& configDir)
    {
        Utils::ExeName::Init(argc, argv, "{", "}");
        Utils::DelayInitHost::Inst().DoInit();
        QmLogV2::DeleteDefaultTmpFile();
        QmLogV2::LogRoot& root = QmLogV2::Instance();
        boost::shared_ptr<QmLogV2::IOutputDevice> file;
        if (!args.logFile.empty())
            file = QmLogV2::CreateLogFileOutput(Utils::Utf8ToWstring(args.logFile), root).m_device;
        root.ChangeDirections([&file](QmLogV2::LogDirections& dirs) {
            // Nobody takes the kept records over here.
            dirs.Remove("mem-store");
            if (file)
                dirs.Add(QmLogV2::LogDirections::Direction("file", QmLogV2::CreateCsvFormatter(), file));
        });
        AppUtils::AppConfigParams params;
        params.m_dirPath = configDir;
        AppUtils::AppConfigInstanceSet(params);
    }

    int Run(int argc, char** argv, const Arguments& args)
    {
        std::string configDir = args.configDir;
        std::string tempDir;
        if (configDir.empty())
        {
            const char* tmp = std::getenv("TMPDIR");
            std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sim-softphone-XXXXXX";
            if (::mkdtemp(&pattern[0]) == nullptr)
                throw std::runtime_error("cannot make a temporary directory");
            tempDir = configDir = pattern;
        }
        int code;
        try
        {
            SetUp(argc, argv, args, configDir);
            Line("script " + std::to_string(args.phone.script.size()) + " payloads window " +
                 std::to_string(args.phone.window));
            const PlatformSim::SoftphoneSummary summary = PlatformSim::RunSoftphone(args.phone, QmLogV2::RootNode(), &Line);
            for (const auto& line : summary.Lines())
                Line(line);
            code = summary.Passed() ? 0 : 2;
        }
        catch (...)
        {
            if (!tempDir.empty())
                boost::filesystem::remove_all(tempDir);
            throw;
        }
        if (!tempDir.empty())
            boost::filesystem::remove_all(tempDir);
        return code;
    }
}

int main(int argc, char** argv)
{
    Arguments args;
    try
    {
        args = Parse(argc, argv);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "sim-softphone: %s\n\n%s", e.what(), c_usage);
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    int code;
    try
    {
        code = Run(argc, argv, args);
    }
    catch (const std::exception& e)
    {
        Line(std::string("error ") + e.what());
        code = 1;
    }
    Line("exit " + std::to_string(code));
    return code;
}
