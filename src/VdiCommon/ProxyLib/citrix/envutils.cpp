#include "VdiCommon/ProxyLib/utils/envutils.h"

#include <stdexcept>

#include <stdlib.h>

namespace Utils
{
    std::string GetEnvVar(const EnvLogFunc& log, const std::string& name)
    {
        const char* pValue = ::getenv(name.c_str());
        if (pValue == nullptr)
            return std::string();
        const std::string value(pValue);
        log("GetEnvVar '" + name + "' : '" + value + "'");
        return value;
    }

    std::string AppendPathsSeparatedByColons(const EnvLogFunc& log, const std::string& path,
                                             const std::vector<std::string>& paths)
    {
        if (paths.empty())
            throw std::runtime_error("AppendPathsSeparatedByColons wrong args, path '" + path + "', paths ''");
        // Decided once, on the path as given: a path that ends with ":" keeps
        // ending with one.
        const bool endsWithColon = path.empty() || path.back() == ':';
        std::string result = path;
        for (const auto& dir : paths)
            result += endsWithColon ? dir + ":" : ":" + dir;
        log("AppendPathsSeparatedByColons '" + result + "'");
        return result;
    }

    void SetEnvVar(const EnvLogFunc& log, const std::string& name, const std::string& value)
    {
        if (::setenv(name.c_str(), value.c_str(), 1) != 0)
            throw std::runtime_error("SetEnv failed to set '" + name + "' : '" + value + "'");
        log("SetEnvVar '" + name + "' : '" + value + "'");
    }
}
