// sim-softphone: the stand-in softphone as a program. See c_usage.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "AppUtils/AppConfig.h"
#include "MediaBridgeControl/CommandLists.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"
#include "common/Args.h"
#include "softphone/EchoTest.h"
#include "softphone/Requester.h"
#include "softphone/Soak.h"
#include "softphone/Softphone.h"

namespace
{
    // Printed after the message when the arguments are rejected. The limits and defaults in it are
    // plain text, so a change to a range in Parse, to the packet size limits of EchoTestOptions or
    // to the number of request types has to be repeated here by hand.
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
        "  --control            the control-requester mode instead of the script (below)\n"
        "  --requests N         with --control: the default requests repeated to N\n"
        "                       (default: the list of 12 once)\n"
        "  --largest-ringtone   with --control: the ringtone request (SpkMp3Binary) as the\n"
        "                       largest packet the protocol allows\n"
        "  --payloads FILE      with --control: write the bytes of every control packet\n"
        "                       sent and received to FILE, one line each, in order:\n"
        "                       \"out HEX\" or \"in HEX\", HEX as \"0a ff ...\"\n"
        "  --hold-requests      with --control: send no request until a line \"send\" (or\n"
        "                       the end) comes on the standard input; the sessions open\n"
        "                       meanwhile, as for a softphone idle until its user calls\n"
        "  --unknown-command N  with --control: in the first session, before the requests,\n"
        "                       send one well-formed request with the command number N\n"
        "                       (14 or more), as a newer softphone would; no answer is\n"
        "                       expected for it\n"
        "  --echo-test          the raw echo-test mode instead of the script (below)\n"
        "  --packet-size N      with --echo-test: bytes a packet, a multiple of 4 from 4\n"
        "                       to 40000 (default 4000)\n"
        "  --soak               the soak mode instead of the script (below)\n"
        "  --filler N           with --soak: the longest filler of a request (default 2000)\n"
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
        "  exit CODE                                0 pass; 1 bad use or set-up; 2 fail\n"
        "\n"
        "Control-requester mode (--control): speaks the media bridge control protocol\n"
        "as the requesting side over the session: sends a list of requests of several\n"
        "types (--window in flight at most), each answered by the media side with a\n"
        "DevVolume or an Error in order; requests that a closed session left\n"
        "unanswered are sent again in the next one. Output:\n"
        "  requests N window W                      the requests about to go out\n"
        "  unknown command N sent                   the --unknown-command request went out\n"
        "  requests released                        --hold-requests: the line came\n"
        "  session N up | session N down CAUSE      as above\n"
        "  answer I REQUEST -> RESPONSE FIELDS      request I (from 1) was answered\n"
        "  event RESPONSE FIELDS                    a response that answers no request\n"
        "  protocol error TEXT                      a packet did not decode; the run ends\n"
        "then the summary:\n"
        "  requests N sent S resent R answered A unanswered U events E\n"
        "  sessions N: CAUSE|open, ...\n"
        "  round-trip p50 X ms p99 Y ms             of the answered requests\n"
        "  result pass | result fail timeout | result fail protocol\n"
        "  exit CODE                                0 every request answered; 1; 2\n"
        "\n"
        "Raw echo-test mode (--echo-test): the peer of the plug-in's echo test. Over the\n"
        "bare channel, without the session transport, sends the numbers 0 to 9999 as\n"
        "32-bit values in host byte order in packets of --packet-size bytes, one packet\n"
        "at a time, and expects each back unchanged (joined from the plug-in's pieces).\n"
        "Output:\n"
        "  echo-test N packets of S bytes           the series about to go out\n"
        "  channel up max N | channel down          the channel; down ends the run\n"
        "  send failed I                            the channel refused packet I; the run ends\n"
        "  mismatch I got L bytes, expected M       the echo of packet I (from 0) differs\n"
        "then the summary:\n"
        "  packets N sent S echoed E mismatches M\n"
        "  bytes sent B received R pieces P largest L\n"
        "  round-trip p50 X ms p99 Y ms             of the packets echoed unchanged\n"
        "  result pass | result fail channel|send|timeout|packets\n"
        "  exit CODE                                0 every packet came back unchanged; 1; 2\n"
        "\n"
        "Soak mode (--soak): numbered DevVolume requests, each echoed by the media side,\n"
        "until the time-out (default 3600 s here), --window in flight at most (default\n"
        "8, at most 32). The name of request SEQ is \"soak SEQ CRC FILLER\", CRC a CRC-32\n"
        "of the soak's own over every field. Within a session the echoes must come\n"
        "back intact, in order, each once; what a closed session left in flight is\n"
        "dropped, never sent again. A soak that got no echo back fails. Output, one line\n"
        "per event:\n"
        "  soak window W filler F                   the soak about to run\n"
        "  session N up | session N down CAUSE      as above\n"
        "  sent SEQ                                 request SEQ went out\n"
        "  echo T SEQ                               the Tth intact echo, of request SEQ\n"
        "  dropped K                                K were in flight when the session closed\n"
        "  late SEQ                                 a dropped one came back in a later session\n"
        "  lost K before SEQ                        K older ones of the session never came\n"
        "  unexpected SEQ                           duplicated, out of order or never sent\n"
        "  corrupt TEXT                             damaged: the echo, another response,\n"
        "                                           or a stream that did not decode\n"
        "then the summary:\n"
        "  soak sent S delivered D dropped X late L corrupt C lost M unexpected U\n"
        "  sessions N: CAUSE|open, ...\n"
        "  result pass | result fail payloads|nothing delivered\n"
        "  exit CODE                                0 echoes came back, none corrupt, lost\n"
        "                                           or unexpected; 1; 2\n";

    // The sink for live lines in every mode as well as the printer of the summary. It flushes
    // after each line so that a program reading through a pipe sees an event when it happens and
    // not when the buffer fills. The echo test calls it on the peer's thread.
    void Line(const std::string& text)
    {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // The command line after Parse. `phone` is filled in every mode, not just for the script: the
    // other modes copy the socket path, the time-out and, where they use them, the slice size and
    // window out of it. The "given" flags record that an option was present, where its value alone
    // could not tell.
    struct Arguments
    {
        PlatformSim::SoftphoneOptions phone;
        bool scriptGiven = false;
        bool control = false;
        // 0 means the option was not given, which is unambiguous because the option itself accepts
        // 1 at least.
        std::size_t requests = 0;
        std::string payloadsFile;
        boost::optional<std::int32_t> unknownCommand;
        bool largestRingtone = false;
        bool holdRequests = false;
        bool echoTest = false;
        // 0 means not given; the least size the option accepts is 4.
        std::size_t packetSize = 0;
        bool soak = false;
        // The soak has its own defaults for time-out and window, so it must know whether the
        // values in `phone` came from the user.
        bool timeoutGiven = false;
        bool windowGiven = false;
        std::size_t filler = 0;
        // Needed because 0 is a valid filler length and cannot stand for "not given".
        bool fillerGiven = false;
        std::string configDir;
        std::string logFile;
    };

    // Expands the list into one entry per payload: "100,1400x3" becomes 100, 1400, 1400, 1400.
    // Sizes run from 1 to 61440 bytes and repeat counts from 1 to 10000.
    std::vector<size_t> ParseScript(const std::string& text)
    {
        std::vector<size_t> sizes;
        size_t start = 0;
        // The bound includes text.size() so that an empty item after a trailing comma also goes
        // through ParseNumber instead of being dropped. After the last item `end` is text.size(),
        // so `start` passes it and the loop stops.
        while (start <= text.size())
        {
            const size_t end = std::min(text.find(',', start), text.size());
            const std::string item = text.substr(start, end - start);
            const size_t x = item.find('x');
            // Without an "x", substr(0, npos) yields the whole item, so one call serves both
            // forms.
            const size_t size = PlatformSim::ParseNumber(item.substr(0, x), 1, 60 * 1024);
            const size_t count = x == std::string::npos ? 1 : PlatformSim::ParseNumber(item.substr(x + 1), 1, 10000);
            sizes.insert(sizes.end(), count, size);
            start = end + 1;
        }
        return sizes;
    }

    // Reads all options first and checks their combinations afterwards, so their order on the
    // command line does not matter. A bad option or combination throws, and main turns that into
    // the usage text and exit code 1.
    Arguments Parse(int argc, char** argv)
    {
        Arguments args;
        PlatformSim::ArgReader reader(argc, argv, c_usage);
        while (reader.Next())
        {
            const std::string& name = reader.Name();
            if (name == "--socket")
                args.phone.socketPath = reader.Value();
            else if (name == "--buff-len")
                args.phone.buffLen = reader.Number(1, 65535);
            else if (name == "--script")
            {
                // A later --script replaces an earlier one; the lists are not joined.
                args.phone.script = ParseScript(reader.Value());
                args.scriptGiven = true;
            }
            else if (name == "--window")
            {
                args.phone.window = unsigned(reader.Number(1, 100000));
                args.windowGiven = true;
            }
            else if (name == "--timeout")
            {
                // At most 86400 s, one day.
                args.phone.timeout = std::chrono::seconds(reader.Number(1, 86400));
                args.timeoutGiven = true;
            }
            else if (name == "--config-dir")
                args.configDir = reader.Value();
            else if (name == "--log")
                args.logFile = reader.Value();
            else if (name == "--control")
                args.control = true;
            else if (name == "--requests")
                args.requests = reader.Number(1, 1000000);
            else if (name == "--payloads")
                args.payloadsFile = reader.Value();
            else if (name == "--unknown-command")
                args.unknownCommand = std::int32_t(
                    reader.Number(MediaBridgeControl::RequestList().Count(), std::numeric_limits<std::int32_t>::max()));
            else if (name == "--largest-ringtone")
                args.largestRingtone = true;
            else if (name == "--hold-requests")
                args.holdRequests = true;
            else if (name == "--echo-test")
                args.echoTest = true;
            else if (name == "--soak")
                args.soak = true;
            else if (name == "--filler")
            {
                args.filler = reader.Number(0, 30000);
                args.fillerGiven = true;
            }
            else if (name == "--packet-size")
                args.packetSize = reader.Number(PlatformSim::EchoTestOptions::c_minPacketSize,
                                                PlatformSim::EchoTestOptions::c_maxPacketSize);
            else
                throw std::invalid_argument("unknown option " + name);
        }
        // From here on the combinations are checked. Together these tests let at most one of
        // --control, --echo-test, --soak and --script through, which Run relies on when it picks
        // the mode.
        if (args.phone.socketPath.empty())
            throw std::invalid_argument("--socket is required");
        if (args.control && args.scriptGiven)
            throw std::invalid_argument("--script is not for --control");
        if (!args.control && args.requests != 0)
            throw std::invalid_argument("--requests needs --control");
        if (!args.control && !args.payloadsFile.empty())
            throw std::invalid_argument("--payloads needs --control");
        if (!args.control && args.unknownCommand)
            throw std::invalid_argument("--unknown-command needs --control");
        if (!args.control && args.largestRingtone)
            throw std::invalid_argument("--largest-ringtone needs --control");
        if (!args.control && args.holdRequests)
            throw std::invalid_argument("--hold-requests needs --control");
        if (args.echoTest && (args.control || args.scriptGiven))
            throw std::invalid_argument("--echo-test is a mode of its own");
        if (!args.echoTest && args.packetSize != 0)
            throw std::invalid_argument("--packet-size needs --echo-test");
        if (args.soak && (args.control || args.echoTest || args.scriptGiven))
            throw std::invalid_argument("--soak is a mode of its own");
        if (!args.soak && args.fillerGiven)
            throw std::invalid_argument("--filler needs --soak");
        // Checked after the loop because --window may come before --soak, and the wider range up
        // to 100000 holds for the other modes.
        if (args.soak && args.phone.window > PlatformSim::SoakOptions::c_maxWindow)
            throw std::invalid_argument("--soak takes a window of at most 32");
        // Each packet holds whole 32-bit numbers, and EchoSeriesPackets asserts on anything else.
        // An absent option is 0 and passes.
        if (args.packetSize % 4 != 0)
            throw std::invalid_argument("--packet-size takes a multiple of 4");
        // Has to wait until the loop is over, because the default sizes depend on --buff-len,
        // which may come last.
        if (!args.scriptGiven)
            args.phone.script = PlatformSim::DefaultScript(args.phone.buffLen);
        return args;
    }

    // The process's start-up: the executable's name, the deferred
    // initialisers, the log's directions and the configuration.
    void SetUp(int argc, char** argv, const Arguments& args, const std::string& configDir)
    {
        Utils::ExeName::Init(argc, argv, "{", "}");
        // Must come before a mode runs: the message threads and their timers that the echo test
        // uses need this initialisation.
        Utils::DelayInitHost::Inst().DoInit();
        QmLogV2::DeleteDefaultTmpFile();
        QmLogV2::LogRoot& root = QmLogV2::Instance();
        // Stays null without --log, and then no file direction is added below.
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
        // Either the user's directory or the temporary one made by Run.
        params.m_dirPath = configDir;
        AppUtils::AppConfigInstanceSet(params);
    }

    // Plays the script and prints its summary. Like the other mode functions it returns 0 for a
    // pass and 2 for a failed run; code 1 is left to exceptions, which main catches.
    int RunScript(const Arguments& args)
    {
        Line("script " + std::to_string(args.phone.script.size()) + " payloads window " +
             std::to_string(args.phone.window));
        const PlatformSim::SoftphoneSummary summary = PlatformSim::RunSoftphone(args.phone, QmLogV2::RootNode(), &Line);
        for (const auto& line : summary.Lines())
            Line(line);
        return summary.Passed() ? 0 : 2;
    }

    // Returns once a line "send" has come on the standard input, at its end,
    // or at the deadline.
    void WaitForSendLine(std::chrono::steady_clock::time_point deadline)
    {
        // Holds input that does not yet end in a newline, so a "send" that arrives as "se" and
        // "nd" plus newline in two reads is still recognised.
        std::string pending;
        for (;;)
        {
            // Worked out again on each turn, so interrupted polls and unrelated input lines do not
            // extend the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            pollfd input{STDIN_FILENO, POLLIN, 0};
            // The cast above cuts off fractions of a millisecond; adding 1 makes the poll end
            // after the deadline instead of just before it. The cap splits long waits: with 90 s
            // left, the first poll takes 60000 ms and the next one the rest.
            const int ready = ::poll(&input, 1, int(std::min<std::int64_t>(left.count() + 1, 60000)));
            if (ready < 0 && errno != EINTR)
                return;
            // Covers both a poll that ran out and one interrupted by a signal; the top of the loop
            // then decides whether time is left.
            if (ready <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR)
                continue;
            // 0 is the end of the input, which releases the requests just as the line does. A read
            // error other than an interruption does the same.
            if (got <= 0)
                return;
            pending.append(buffer, std::size_t(got));
            // One read can bring several lines, so all complete ones are taken before polling
            // again. Otherwise a "send" behind another line would lie in `pending` until more
            // input came.
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
            {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // The whole line must match; "send " with a trailing blank is skipped like any
                // other text.
                if (line == "send")
                    return;
            }
        }
    }

    // Copies the shared settings into the requester's options, announces the run, and prints the
    // summary once RunRequester returns.
    int RunControl(const Arguments& args)
    {
        PlatformSim::RequesterOptions options;
        options.socketPath = args.phone.socketPath;
        options.buffLen = args.phone.buffLen;
        options.requests = args.requests;
        options.window = args.phone.window;
        options.timeout = args.phone.timeout;
        options.payloadsFile = args.payloadsFile;
        options.unknownCommand = args.unknownCommand;
        options.largestRingtone = args.largestRingtone;
        if (args.holdRequests)
        {
            // Fixed here, before the run starts, and captured by value: the time spent until the
            // callback is called counts against the wait, and the callback holds no reference to
            // this block's variables.
            const auto deadline = std::chrono::steady_clock::now() + args.phone.timeout;
            options.holdRequests = [deadline]() { WaitForSendLine(deadline); };
        }
        // Only for the line printed below; the options keep the 0 that stands for the default
        // list.
        const std::size_t requests = args.requests != 0 ? args.requests : PlatformSim::DefaultRequestCount();
        Line("requests " + std::to_string(requests) + " window " + std::to_string(options.window));
        const PlatformSim::RequesterSummary summary = PlatformSim::RunRequester(options, QmLogV2::RootNode(), &Line);
        for (const auto& line : summary.Lines())
            Line(line);
        return summary.Passed() ? 0 : 2;
    }

    // Of the shared settings this mode uses the socket path and the time-out. The slice size and
    // the window have no part in it, since one packet is in flight at a time.
    int RunEcho(const Arguments& args)
    {
        PlatformSim::EchoTestOptions options;
        options.socketPath = args.phone.socketPath;
        // Without the option the default in EchoTestOptions stays.
        if (args.packetSize != 0)
            options.packetSize = args.packetSize;
        options.timeout = args.phone.timeout;
        // Builds the series just to count it, so the number printed cannot differ from what the
        // peer sends. The default size gives "echo-test 10 packets of 4000 bytes".
        Line("echo-test " + std::to_string(PlatformSim::EchoSeriesPackets(options.packetSize).size()) +
             " packets of " + std::to_string(options.packetSize) + " bytes");
        const PlatformSim::EchoTestSummary summary = PlatformSim::RunEchoTest(options, QmLogV2::RootNode(), &Line);
        for (const auto& line : summary.Lines())
            Line(line);
        return summary.Passed() ? 0 : 2;
    }

    // Overrides the defaults of SoakOptions only with what the user gave. Copying `phone`
    // unconditionally would replace the soak's window and its long time-out with the defaults of
    // the script mode.
    int RunSoakMode(const Arguments& args)
    {
        PlatformSim::SoakOptions options;
        options.socketPath = args.phone.socketPath;
        options.buffLen = args.phone.buffLen;
        if (args.windowGiven)
            options.window = args.phone.window;
        if (args.timeoutGiven)
            options.timeout = args.phone.timeout;
        if (args.fillerGiven)
            options.maxFiller = args.filler;
        Line("soak window " + std::to_string(options.window) + " filler " + std::to_string(options.maxFiller));
        const PlatformSim::SoakSummary summary = PlatformSim::RunSoak(options, QmLogV2::RootNode(), &Line);
        for (const auto& line : summary.Lines())
            Line(line);
        return summary.Passed() ? 0 : 2;
    }

    // Provides a configuration directory, sets up the process, runs the chosen mode and removes
    // the directory again if it was made here.
    int Run(int argc, char** argv, const Arguments& args)
    {
        std::string configDir = args.configDir;
        // Non-empty only if this function made the directory. The clean-up tests this and not
        // configDir, so a directory given with --config-dir is not deleted.
        std::string tempDir;
        if (configDir.empty())
        {
            // An unset and an empty TMPDIR both lead to /tmp.
            const char* tmp = std::getenv("TMPDIR");
            std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sim-softphone-XXXXXX";
            // mkdtemp replaces the six X in place, so it needs the string's own writable buffer,
            // and `pattern` holds the real path afterwards.
            if (::mkdtemp(&pattern[0]) == nullptr)
                throw std::runtime_error("cannot make a temporary directory");
            tempDir = configDir = pattern;
        }
        int code;
        // Covers SetUp too, so a failure there also removes the temporary directory.
        try
        {
            SetUp(argc, argv, args, configDir);
            // Parse has ruled out combined modes, so the order of these tests has no effect. The
            // script is what remains when no mode option is given.
            code = args.soak       ? RunSoakMode(args)
                   : args.echoTest ? RunEcho(args)
                   : args.control  ? RunControl(args)
                                   : RunScript(args);
        }
        catch (...)
        {
            if (!tempDir.empty())
                boost::filesystem::remove_all(tempDir);
            // Passed on after the clean-up, so main reports the error and `code` is not read unset
            // below.
            throw;
        }
        if (!tempDir.empty())
            boost::filesystem::remove_all(tempDir);
        return code;
    }
}

// Bad arguments end the program with the usage text on the standard error and no "exit" line.
// After that point every std::exception becomes an "error" line, and the "exit" line comes last on
// the standard output.
int main(int argc, char** argv)
{
    // Declared outside the try block because Run needs it afterwards.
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

    // With SIGPIPE ignored by now, writing to a socket or pipe whose reader has gone returns an
    // error instead of killing the process, so the run can still report how it ended.
    int code;
    try
    {
        code = Run(argc, argv, args);
    }
    catch (const std::exception& e)
    {
        // Goes to the standard output, unlike the argument errors, because a program following the
        // event lines reads it there.
        Line(std::string("error ") + e.what());
        code = 1;
    }
    // Printed for passes, failed runs and errors alike, so a reader of the output can take it as
    // the end and need not ask for the process's status.
    Line("exit " + std::to_string(code));
    return code;
}
