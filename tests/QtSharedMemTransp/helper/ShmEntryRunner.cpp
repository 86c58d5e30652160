// Runs the named entries of the shared-memory transport the way the
// framework's start does in debug mode:
//     ShmEntryRunner /entry SharedMemTranspTest <boolIsServer> <memName>
// The exit code is the entry's.

#include <string>

#include "Utils/AppEntry.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"

int main(int argc, char** argv)
{
    // No argument set is split off: the entry gets every argument as it is.
    const std::string noSplit = Utils::CmdLineSplitter::c_rawSplitValue;
    Utils::ExeName::Init(argc, argv, noSplit, noSplit);
    Utils::DelayInitHost::Inst().DoInit();
    return Utils::AppEntryRun(std::string(), true);
}
