#pragma once

// The process-wide typed configuration. It declares the framework's options
// (AppConfigOptions.inc: type, member, default and description of each, in
// registration order), reads the flat INI file "config.ini" once, converts the
// values to the options' types and keeps the file's other entries readable by
// name as raw keys. An option's key is its member name without "m_" and with
// the next letter upper-cased (m_logToFile -> LogToFile).
//
//     const AppUtils::AppConfig& cfg = AppUtils::AppConfigInstance();
//     if (cfg.m_logToCout.Value()) ...
//     const boost::optional<std::string> raw = cfg.GetRawValue("CleanFilesJson");
//
// The file is read in Windows-1251. Wide-string options are decoded from
// that code page when set and encoded back when written, so the dump carries
// the bytes that were read.
//
// Lifecycle: AppConfigInstanceSet creates the one instance on the start-up
// thread before other threads read it; it is never destroyed. Once the
// constructor has returned, options and file are immutable and read without
// locks from any thread; only the list of raw names asked so far changes,
// under its own recursive mutex.
//
// Failures while constructing (the object is discarded): an unreadable file
// (Utils::IStoragable::IoError), bad INI syntax or a repeated key
// (Utils::IniFileParseError), a value that does not convert (BadLexicalCast,
// or ESS::Exception from a malformed map).
//
// Fatal: a custom file that must exist and cannot be found ("Failed to load
// custom config: <path> (<reason>)"), two options of one name
// ("AllNamesAreUnique(m_options)"), Value() of an empty handle, a second
// AppConfigInstanceSet ("g_pCfg == 0"), AppConfigInstance before it
// ("g_pCfg != 0"), a second construction in the process ("fn && !m_rawValueFn").

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Utils/Threads/Mutexed.h"

namespace Utils
{
    class QtIniFile;
}

namespace AppUtils
{
    struct AppConfigParams
    {
        // A custom file; empty selects "config.ini" in m_dirPath. A relative
        // path is taken beside the executable.
        std::wstring m_configPath;
        boost::filesystem::path m_dirPath;
        // A custom file that cannot be found is fatal.
        bool m_mustExist = false;
    };

    // One option's record. Getter and setter share the option's value.
    struct AppConfigItem
    {
        std::string m_name; // "m_" and the name in lower camel case
        std::string m_key;  // MakeFieldFileName(m_name)
        // A hidden option's description begins with "[hidden!] ".
        std::string m_description;
        // The value as INI value text.
        std::function<std::string()> m_getter;
        // Converts INI value text and stores it; throws when it does not convert.
        std::function<void(const std::string&)> m_setter;
    };

    // The INI key of an option name: "m_" and more is cut and the next
    // letter upper-cased (ASCII); any other name stays as it is.
    std::string MakeFieldFileName(const std::string& name);

    namespace AppCfgConv
    {
        // Value text between double quotes, nothing escaped: narrow strings
        // as they are, wide strings encoded in Windows-1251, maps as
        // "key = value; " per entry in key order.
        template <class T>
        std::string ToString(const T& value);

        template <>
        std::string ToString<std::string>(const std::string& value);
        template <>
        std::string ToString<std::wstring>(const std::wstring& value);
        template <>
        std::string ToString<std::map<std::string, std::string>>(const std::map<std::string, std::string>& value);
    }

    // Extra option groups appended after the declared options. Touched only
    // while the configuration is constructed, on that thread; no lock.
    class CfgExtensions : boost::noncopyable
    {
    public:
        using Group = std::pair<std::string, std::vector<AppConfigItem>>;
        using Provider = std::function<Group()>;
        using GetRawValueFn = std::function<boost::optional<std::string>(const std::string&)>;

        // Once per process, with a callable fn ("fn && !m_rawValueFn").
        void Init(const GetRawValueFn& fn);

        // The items of every provider, collected on the first call.
        std::vector<AppConfigItem> Get();

    private:
        std::vector<Provider> m_providers;
        boost::optional<std::vector<AppConfigItem>> m_items;
        GetRawValueFn m_rawValueFn;
    };

    CfgExtensions& GetGlobalCfgExt();

    class AppConfig : boost::noncopyable
    {
    public:
        using StringMap = std::map<std::string, std::string>;

        // A typed handle; copies share the value. Handles made by the
        // configuration always hold one.
        template <class T>
        struct Option
        {
            const T& Value() const
            {
                ESS_ASSERT(m_value && "Option value is empty");
                return *m_value;
            }

            std::shared_ptr<T> m_value;
        };

        explicit AppConfig(const AppConfigParams& params);
        ~AppConfig();

        // Instances: bool, std::int32_t, std::uint32_t, std::uint16_t,
        // double, std::string, std::wstring, StringMap.
        template <class T>
        static AppConfigItem CreateOptionInfo(Option<T>& option, const std::string& name,
                                              const std::string& description);

        // The file's value text for exactly that name, also for a declared
        // option's key. The name is recorded whether or not the file has it.
        boost::optional<std::string> GetRawValue(const std::string& name) const;

        // The names asked of GetRawValue, each once, byte-ordered, joined with ";".
        std::string RawValuesAccessList() const;

        // One "Key = value[    //description]" line per option that is not hidden.
        std::string ToString() const;

        // Writes ToString() byte for byte to the file name (empty: "config.ini")
        // joined to the executable's directory, even when the name is rooted.
        // False when the file cannot be opened, written or closed; one Error
        // record on the log node "AppConfig" says why.
        bool DumpConfigToFile(const std::string& fileName) const;

        // ":/brand;:/;" and "./" on Windows, "../Resources/" elsewhere.
        static std::string DefaultResoucesPaths();
        // True on Windows only.
        static bool DefaultSsoExternal();

    private:
        template <class T>
        Option<T> CreateOption(const T& defaultValue, const std::string& name, const std::string& description);

        void LoadValuesFromIniFile();

        std::unique_ptr<Utils::QtIniFile> m_iniFile; // none when no file was read
        std::vector<AppConfigItem> m_options;        // registration order
        Utils::Mutexed<std::set<std::string>, Platform::MutexRecursive> m_rawValuesAccess;

    public:
        // Declared after m_options: the constructor registers them in this order.
#define APP_CONFIG_OPTION(Type, member, defaultValue, description) Option<Type> member;
#include "AppUtils/AppConfigOptions.inc"
#undef APP_CONFIG_OPTION
    };

    // Creates the process-wide instance once; when the constructor throws,
    // nothing is set and the exception passes on. From then on the log root
    // takes LogQmLogTrimm from it (SetLogTrimmOptionProvider).
    AppConfig& AppConfigInstanceSet(const AppConfigParams& params);
    const AppConfig& AppConfigInstance();
    bool AppConfigInstanceInitialized();
}
