// MediaBridge: the stand-in media bridge, started by the plug-in's launcher as
//     MediaBridge Citrix <plug-in pid> <segment name>
// in the plug-in's directory. See MediaBridge.h for what it does and prints.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <QCoreApplication>

#include "MediaBridgeControl/ShMemTransp.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Output/CsvFormatter.h"
#include "QmLogV2/Output/LogFileOutput.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"
#include "common/Args.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "media-bridge/MediaBridge.h"

namespace
{
    bool IsDecimal(const std::string& text)
    {
        if (text.empty())
            return false;
        for (const char c : text)
        {
            if (c < '0' || c > '9')
                return false;
        }
        return true;
    }

    void WriteRecord(int argc, char** argv)
    {
        std::ofstream out(PlatformSim::c_mediaBridgeRecordFile, std::ios::trunc);
        for (int i = 0; i < argc; ++i)
            out << "argv[" << i << "]=" << argv[i] << "\n";
        out << "cwd=" << boost::filesystem::current_path().string() << "\n";
        const char* libPath = std::getenv("LD_LIBRARY_PATH");
        out << "LD_LIBRARY_PATH=" << (libPath != nullptr ? libPath : "") << "\n";
        std::ofstream starts(PlatformSim::c_mediaBridgeStartsFile, std::ios::app);
        starts << "pid=" << ::getpid() << " segment=" << argv[3] << "\n";
    }

    // This start's number in the folder: WriteRecord has added its line.
    std::size_t StartNumber()
    {
        std::ifstream in(PlatformSim::c_mediaBridgeStartsFile);
        std::size_t starts = 0;
        for (std::string line; std::getline(in, line);)
            ++starts;
        return starts;
    }

    PlatformSim::MediaBridgeBehaviour ReadBehaviour()
    {
        std::ifstream in(PlatformSim::c_mediaBridgeBehaviourFile);
        if (!in)
            return PlatformSim::MediaBridgeBehaviour();
        const PlatformSim::MediaBridgeBehaviour behaviour = PlatformSim::MediaBridgeBehaviour::Parse(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        if (behaviour.m_kind == PlatformSim::MediaBridgeBehaviour::NeverAttach && behaviour.m_count != 0 &&
            StartNumber() > behaviour.m_count)
            return PlatformSim::MediaBridgeBehaviour();
        return behaviour;
    }

    // The executable's name, the deferred initialisers and a log file in the
    // working directory in place of the default directions.
    void SetUpFramework(int argc, char** argv)
    {
        Utils::ExeName::Init(argc, argv, "{", "}");
        Utils::DelayInitHost::Inst().DoInit();
        QmLogV2::DeleteDefaultTmpFile();
        QmLogV2::LogRoot& root = QmLogV2::Instance();
        // A relative name would be taken beside the executable.
        const boost::filesystem::path logFile = boost::filesystem::current_path() / PlatformSim::c_mediaBridgeLogFile;
        const auto file = QmLogV2::CreateLogFileOutput(logFile.wstring(), root).m_device;
        root.ChangeDirections([&file](QmLogV2::LogDirections& dirs) {
            dirs.Remove("mem-store");
            dirs.Add(QmLogV2::LogDirections::Direction("file", QmLogV2::CreateCsvFormatter(), file));
        });
    }

    // The late-attach behaviour: the test makes the file when the plug-in's
    // side has what it is to keep until the attach. Files give no notice of
    // being made, so the stand-in looks again until it is there.
    void AwaitAttachFile()
    {
        PlatformSim::MediaBridgeLine("waiting to attach");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!boost::filesystem::exists(PlatformSim::c_mediaBridgeAttachFile))
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(std::string("no ") + PlatformSim::c_mediaBridgeAttachFile);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // A positive number, or the transport's own time-out.
    int PeerTimeoutMs()
    {
        const char* text = std::getenv("SONVALE_MEDIA_BRIDGE_PEER_TIMEOUT_MS");
        if (text == nullptr || *text == '\0')
            return MediaBridgeControl::c_shMemPeerTimeoutMs;
        return static_cast<int>(PlatformSim::ParseNumber(
            text, 1, 86400000, PlatformSim::NumberSyntax{10, "bad SONVALE_MEDIA_BRIDGE_PEER_TIMEOUT_MS "}));
    }

    int Run(int argc, char** argv)
    {
        const PlatformSim::MediaBridgeBehaviour behaviour = ReadBehaviour();
        const int peerTimeoutMs = PeerTimeoutMs();
        const auto payloads = behaviour.RecordsPayloads()
                                  ? std::make_unique<PlatformSim::PayloadRecord>(PlatformSim::c_mediaBridgePayloadsFile)
                                  : std::make_unique<PlatformSim::PayloadRecord>();
        SetUpFramework(argc, argv);
        QCoreApplication app(argc, argv);
        if (behaviour.m_kind == PlatformSim::MediaBridgeBehaviour::LateAttach)
            AwaitAttachFile();

        std::promise<int> ended;
        auto thread = std::make_unique<iCore::MsgThread>("MediaBridge", Platform::Thread::NormalPriority, true, 0);
        std::unique_ptr<PlatformSim::MediaBridge> bridge;
        iCore::MsgThreadFnBlocked(*thread, [&]() {
            bridge = std::make_unique<PlatformSim::MediaBridge>(
                *thread, QmLogV2::RootNode(), argv[3], behaviour, *payloads,
                [&ended](int code) { ended.set_value(code); }, peerTimeoutMs);
        });
        const int code = ended.get_future().get();
        iCore::MsgThreadFnBlocked(*thread, [&]() { bridge.reset(); });
        thread.reset();
        return code;
    }
}

int main(int argc, char** argv)
{
    if (argc != 4 || std::string(argv[1]) != "Citrix" || !IsDecimal(argv[2]) || *argv[3] == '\0')
    {
        PlatformSim::MediaBridgeLine("usage: MediaBridge Citrix <plug-in pid> <segment name>");
        return PlatformSim::c_exitUsage;
    }
    WriteRecord(argc, argv);
    try
    {
        return Run(argc, argv);
    }
    catch (const std::exception& e)
    {
        PlatformSim::MediaBridgeLine(std::string("error ") + e.what());
        return PlatformSim::c_exitUsage;
    }
}
