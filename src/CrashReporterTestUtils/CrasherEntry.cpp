// The named entry "CrasherEntry": crash_type [thread_name]. Installs the
// crash hook into the main application's report folder first, so the host
// program must have made the application set-up before the entry runs.

#include <iostream>
#include <string>

#include "CrashReporterTestUtils/Crasher.h"
#include "ESS/Assert.h"
#include "Utils/App/AppEntry.h"
#include "Utils/App/ArgStringList.h"

namespace CrashReporterTestUtils
{
    namespace
    {
        int CrasherEntryRun(const Utils::ArgStringList& args)
        {
            ESS_ASSERT(IntallCrashReporter());

            Crasher crasher;
            crasher.AddMsgThread();

            if (args.empty() || args.size() > 2)
            {
                std::cout << "Extra args: crash_type [thread_name]" << std::endl;
                std::cout << std::endl;
                std::cout << crasher.Info() << std::endl;
                return -1;
            }

            CrashType type;
            type.FromString(args[0], true);
            const std::string threadName = (args.size() > 1) ? args[1] : std::string();
            crasher.Crash(threadName, type);
            return 0;
        }

        const Utils::AppEntryItem g_crasherEntry("CrasherEntry", &CrasherEntryRun, true);
    }
}
