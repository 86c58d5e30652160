// Runs the logging library's named application entries by name, until the
// framework's start-up does:
//     LogEntries <entry> [arguments...]
// e.g. "LogEntries LogDecr log_240317_090507_pid42.log". Without arguments it
// lists the entries. The exit code is the entry's. The log's early file (the
// default temporary file) is removed before the entry runs: a tool run
// leaves nothing in the temporary directory.

#include <string>
#include <vector>

#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "Utils/App/AppEntry.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"

int main(int argc, char** argv)
{
    // The framework's form of the command line: "/entry <name>" and the entry's arguments.
    std::vector<std::string> args{argv[0]};
    if (argc > 1)
    {
        args.emplace_back(Utils::c_entrySwitch);
        args.insert(args.end(), argv + 1, argv + argc);
    }
    std::vector<char*> argvFramework;
    Utils::CmdLineSplitter::MakeArr(args, argvFramework);
    // No argument set is split off: the entry gets every argument as it is.
    const std::string noSplit = Utils::CmdLineSplitter::c_rawSplitValue;
    Utils::ExeName::Init(static_cast<int>(args.size()), argvFramework.data(), noSplit, noSplit);
    Utils::DelayInitHost::Inst().DoInit();
    QmLogV2::DeleteDefaultTmpFile();
    return Utils::AppEntryRun(std::string(), true);
}
