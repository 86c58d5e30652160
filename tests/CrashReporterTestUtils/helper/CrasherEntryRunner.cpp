// A stand-alone program that runs the crasher's named entry through the
// framework's start, as a host application does:
//     CrasherEntryRunner /entry CrasherEntry <crash_type> [thread_name]
// "/entry" is honoured only in debug mode: put "debug.mode" beside the
// program (a symbolic link to it in a folder of the test's own will do).
//
// The entry installs the crash hook into the main application's report
// folder, which comes from the application set-up; a host makes that set-up
// itself, so this one makes it during the framework's deferred
// initialisation, after everything else there: the plug-in's mode, the
// program's folder, no "config.ini" needed. Reports then go below the user's
// data folder (XDG_DATA_HOME) in CrashReports/<version>.

#include <boost/filesystem/path.hpp>

#include "AppStart/AppStart.h"
#include "AppUtils/TesselAppMode.h"
#include "TesselAppSetup/AppSetupInstance.h"
#include "TesselAppSetup/AppSetupParams.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"

namespace
{
    void SetUpApplication()
    {
        const boost::filesystem::path dir =
            boost::filesystem::path(Utils::ExeName::Instance().GetExeName()).parent_path();
        TesselAppSetup::AppSetupInstanceSet(TesselAppSetup::AppSetupParams(
            L"", L"", L"", AppUtils::TesselAppMode::VdiModule, TesselAppSetup::VdiMode::Citrix, dir));
    }
}

int main(int argc, char** argv)
{
    Utils::DelayInitHost::Inst().Register(&SetUpApplication, 1000);
    return AppStart(argc, argv);
}
