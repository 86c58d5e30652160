// Runs the named entries of the shared-memory transport the way the
// framework's start does in debug mode:
//     ShmEntryRunner /entry SharedMemTranspTest <boolIsServer> <memName>
// or the same soak with times of a test's choosing:
//     ShmEntryRunner --times <statsPeriodMs> <peerTimeoutMs> <boolIsServer> <memName>
// The exit code is the entry's.

#include <cstdlib>
#include <string>

#include "QtSharedMemTransp/SharedMemTranspTestEntry.h"
#include "Utils/App/AppEntry.h"
#include "Utils/App/ArgStringList.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"

int main(int argc, char** argv)
{
    // No argument set is split off: the entry gets every argument as it is.
    const std::string noSplit = Utils::CmdLineSplitter::c_rawSplitValue;
    Utils::ExeName::Init(argc, argv, noSplit, noSplit);
    Utils::DelayInitHost::Inst().DoInit();
    if (argc >= 4 && std::string(argv[1]) == "--times")
    {
        QtSharedMemTransp::SoakTimes times;
        times.m_statsPeriodMs = std::atoi(argv[2]);
        times.m_peerTimeoutMs = std::atoi(argv[3]);
        return QtSharedMemTransp::RunSharedMemSoak(Utils::ArgStringList(argc - 4, argv + 4), times);
    }
    return Utils::AppEntryRun(std::string(), true);
}
