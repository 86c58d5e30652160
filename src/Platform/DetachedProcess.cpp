#include "Platform/DetachedProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ESS/Assert.h"
#include "Platform/Spawn.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/StringConv.h"

namespace Platform
{
    bool IsExecutableFile(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    }

    std::wstring StartDetachedProcess(const std::string& path, const std::vector<std::string>& args,
                                      const std::string& workDir)
    {
        ESS_ASSERT(!path.empty());

        // Everything the child needs is built here: it may not allocate.
        std::vector<std::string> argText;
        argText.reserve(args.size() + 1);
        argText.push_back(path);
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        Utils::CmdLineSplitter::MakeArr(argText, argv);

        int execError = 0;
        if (!detail::SpawnDetached(argv.data(), environ, workDir.empty() ? nullptr : workDir.c_str(), execError))
            return detail::SpawnError(Utils::LocaleStringToUnicode(path), execError);
        return std::wstring();
    }
}
