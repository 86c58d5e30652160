#include "Platform/Directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <QStandardPaths>
#include <QString>

#include "Utils/Text/StringConv.h"

namespace Platform
{
    namespace
    {
        // Through wide text into the locale's encoding, the one Qt itself uses
        // for file names, so that the path names the directory Qt meant.
        boost::filesystem::path QtLocation(QStandardPaths::StandardLocation location)
        {
            const QString dir = QStandardPaths::writableLocation(location);
            return boost::filesystem::path(Utils::UnicodeToLocaleString(dir.toStdWString()));
        }

        std::string PasswordHome()
        {
            const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
            std::vector<char> buff(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
            passwd entry{};
            passwd* pResult = nullptr;
            // The reentrant form: the services here may run on any thread.
            int rc = 0;
            while ((rc = getpwuid_r(getuid(), &entry, buff.data(), buff.size(), &pResult)) == ERANGE &&
                   buff.size() < (1u << 20))
                buff.resize(buff.size() * 2);
            if (rc != 0 || pResult == nullptr || pResult->pw_dir == nullptr)
                return std::string();
            return pResult->pw_dir;
        }
    }

    boost::filesystem::path GetRootAppDataDirectory()
    {
        return QtLocation(QStandardPaths::GenericDataLocation);
    }

    boost::filesystem::path GetTempDirectory()
    {
        return QtLocation(QStandardPaths::TempLocation);
    }

    std::string GetUserDirectory()
    {
        if (const char* home = std::getenv("HOME"))
            return home;
        return PasswordHome();
    }

    char PathSeparator()
    {
        return '/';
    }
}
