/*
 * Reads the process environment as wide text and extends a search-path variable for a child
 * process. The readers use getenv or walk environ directly and decode from the locale's encoding.
 * UpdateEnvByLaunchPath works on the given environment instead: it collects the launch paths'
 * parent directories, removes those already listed and appends the rest in a copy.
 */
#include "Utils/App/Environment.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringSplit.h"

// The C library's null-terminated array of "name=value" entries; the pointer itself can be null
// after clearenv(), hence the double test in the loops.
extern char** environ;

namespace Utils
{
    std::pair<std::wstring, std::wstring> GetEnv(const std::string& name)
    {
        const char* pValue = std::getenv(name.c_str());
        // A null pointer must not reach the string conversion, so an unset variable becomes the
        // empty text.
        return {LocaleStringToUnicode(name), LocaleStringToUnicode(pValue != nullptr ? pValue : "")};
    }

    std::pair<std::wstring, std::wstring> GetEnv(const std::wstring& name)
    {
        return GetEnv(UnicodeToLocaleString(name));
    }

    std::map<std::wstring, std::wstring> GetEnv()
    {
        std::map<std::wstring, std::wstring> res;
        for (char** pEntry = environ; pEntry != nullptr && *pEntry != nullptr; ++pEntry)
        {
            // The first "=" splits the entry, so a value may hold more of them: "A=b=c" gives "A"
            // and "b=c".
            const char* pEq = std::strchr(*pEntry, '=');
            if (pEq == nullptr)
                continue;
            res[LocaleStringToUnicode(std::string(*pEntry, static_cast<std::size_t>(pEq - *pEntry)))] = LocaleStringToUnicode(pEq + 1);
        }
        return res;
    }

    std::wstring GetEnvDump(bool raw)
    {
        if (raw)
        {
            std::string text;
            for (char** pEntry = environ; pEntry != nullptr && *pEntry != nullptr; ++pEntry)
            {
                text += *pEntry;
                text += '\n';
            }
            return LocaleStringToUnicode(text);
        }

        std::wstring text;
        for (const auto& var : GetEnv())
            text += var.first + L"=" + var.second + L"\n";
        return text;
    }

    QProcessEnvironment UpdateEnvByLaunchPath(const std::string& name,
                                              const std::vector<boost::filesystem::path>& launchPaths,
                                              const QProcessEnvironment& env)
    {
        const QString qName = QString::fromUtf8(name.data(), static_cast<int>(name.size()));
        const std::wstring current = env.value(qName).toStdWString();
        if (current.empty())
            return env;

        // The set merges launch paths that share a directory and gives the additions their
        // ascending order.
        std::set<std::wstring> dirs;
        for (const auto& launchPath : launchPaths)
        {
            boost::system::error_code ec;
            // The error_code overload reports failure without throwing; a path that cannot be
            // resolved is used as given.
            boost::filesystem::path resolved = boost::filesystem::canonical(launchPath, ec);
            if (ec)
                resolved = launchPath;
            // An empty or relative entry in a search path means the child's
            // current directory: never add one.
            const boost::filesystem::path parent = resolved.parent_path();
            if (parent.empty() || !parent.is_absolute())
                continue;
            // Narrow file-system text is locale-encoded, as everywhere else.
            dirs.insert(LocaleStringToUnicode(parent.string()));
        }

        std::vector<std::wstring> parts;
        Split(parts, current, L":", false);
        for (const auto& part : parts)
            dirs.erase(part);
        if (dirs.empty())
            return env;

        std::wstring updated = current;
        // "/bin" plus "/opt/a" becomes "/bin:/opt/a", while "/bin:" becomes "/bin:/opt/a:", so a
        // trailing empty entry stays the last one searched.
        const bool endsWithColon = current.back() == L':';
        for (const auto& dir : dirs)
            updated += endsWithColon ? dir + L":" : L":" + dir;

        QProcessEnvironment res(env);
        res.insert(qName, QString::fromStdWString(updated));
        return res;
    }
}
