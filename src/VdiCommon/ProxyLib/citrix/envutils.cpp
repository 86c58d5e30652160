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
        // An empty entry is the current folder to the dynamic loader: one
        // added here would reach every program the client starts later.
        std::vector<std::string> dirs;
        for (const auto& dir : paths)
        {
            if (!dir.empty())
                dirs.push_back(dir);
        }
        if (dirs.empty())
        {
            std::string given;
            for (std::size_t i = 0; i < paths.size(); ++i)
                given += (i == 0 ? "" : ",") + paths[i];
            throw std::runtime_error("AppendPathsSeparatedByColons wrong args, path '" + path + "', paths '" + given +
                                     "'");
        }
        std::string result = path;
        if (path.empty())
        {
            for (const auto& dir : dirs)
                result += (result.empty() ? "" : ":") + dir;
        }
        else
        {
            // Decided once, on the path as given: the user's own empty entry
            // at its end stays last.
            const bool endsWithColon = path.back() == ':';
            for (const auto& dir : dirs)
                result += endsWithColon ? dir + ":" : ":" + dir;
        }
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
