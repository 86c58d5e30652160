#include "VdiCommon/ProxyLib/utils/pathutils.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace Utils
{
    std::string GetOwnLibraryPath()
    {
        Dl_info info{};
        link_map* pMap = nullptr;
        if (::dladdr1(reinterpret_cast<void*>(&GetOwnLibraryPath), &info, reinterpret_cast<void**>(&pMap),
                      RTLD_DL_LINKMAP) == 0)
            return std::string();
        // The main program's link map has no name (dladdr then gives argv[0],
        // which may be relative to another folder): the loader linked into a
        // program, as in its tests, takes the program's file.
        if (pMap != nullptr && pMap->l_name != nullptr && pMap->l_name[0] == 0)
            return PathToCanonical("/proc/self/exe");
        return info.dli_fname != nullptr ? info.dli_fname : std::string();
    }

    std::string PathToCanonical(const std::string& path)
    {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr)
            return path;
        return resolved;
    }

    std::string GetParentPath(const std::string& path)
    {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos)
            return std::string();
        return slash == 0 ? std::string("/") : path.substr(0, slash);
    }

    bool PathExists(const std::string& path)
    {
        struct stat status;
        return ::stat(path.c_str(), &status) == 0;
    }

    bool IsThinOS()
    {
        struct stat status;
        return ::stat("/compat/linux", &status) == 0 && S_ISDIR(status.st_mode);
    }

    std::vector<std::string> AdditionalPaths(const std::string& dir)
    {
        if (dir.empty())
            return {};
        return {dir};
    }
}
