/*
 * Holds the application's options and fills them from the first section of an INI file. The
 * constructor gives each option its default, adds the items of the global extensions and only then
 * applies the file, so an option missing there keeps its default. Loading and dumping work through
 * AppConfigItem records, whose getter and setter share the value with the option itself.
 * AppConfigInstanceSet has to run once before AppConfigInstance is used. GetRawValue looks keys up
 * by name, whether or not an option exists for them, and notes the names it was asked for.
 */
#include "AppUtils/AppConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <QFile>
#include <QString>
#include <QTextCodec>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/LogTrimmOption.h"
#include "Platform/OsVersion.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "Utils/App/ExeName.h"
#include "Utils/Formats/IniFile.h"
#include "Utils/Formats/StringList.h"
#include "Utils/Qt/QtHelpers.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/OptionMap.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringUtils.h"

// Put in front of a description in the option table to keep the option out of the dump.
#define APP_CONFIG_HIDDEN "[hidden!] "

namespace AppUtils
{
    namespace
    {
        constexpr const char* c_codePage = "Windows-1251";
        constexpr const char* c_defaultFileName = "config.ini";
        const std::string c_hiddenPrefix = APP_CONFIG_HIDDEN;

        AppConfig* g_pCfg = nullptr; // written once by AppConfigInstanceSet

        // Qt keeps its codecs for the life of the process.
        QTextCodec& CodePage()
        {
            // Looked up once. Qt returns null for a codec it does not have, which the assertion
            // turns into a stop.
            static QTextCodec* const pCodec = QTextCodec::codecForName(c_codePage);
            ESS_ASSERT(pCodec != 0);
            return *pCodec;
        }

        // Turns Windows-1251 bytes into wide text: byte 0xC0 becomes U+0410, while ASCII bytes
        // keep their value.
        std::wstring DecodeCodePage(const std::string& text)
        {
            return Utils::QStringToWString(CodePage().toUnicode(text.data(), static_cast<int>(text.size())));
        }

        std::string EncodeCodePage(const std::wstring& text)
        {
            // The cast below reads the wide string as 32-bit units, so the build has to fail where
            // wchar_t is narrower.
            static_assert(sizeof(wchar_t) == sizeof(uint), "wide text is UTF-32");
            const QString s =
                QString::fromUcs4(reinterpret_cast<const uint*>(text.data()), static_cast<int>(text.size()));
            // A character that the code page lacks is replaced by the codec, so such text does not
            // survive a dump unchanged.
            return CodePage().fromUnicode(s).toStdString();
        }

        std::string Quoted(const std::string& text)
        {
            return "\"" + text + "\"";
        }

        // INI value text to an option's value and back.
        template <class T>
        struct OptionText
        {
            static T FromText(const std::string& text) { return LexicalCast<T>(text); }
            static std::string ToText(const T& value) { return LexicalCast<std::string>(value); }
        };

        template <>
        struct OptionText<bool>
        {
            static bool FromText(const std::string& text) { return LexicalCast<bool>(text); }
            // Fixes the dumped form to a digit, independent of how LexicalCast would print a bool.
            static std::string ToText(bool value) { return value ? "1" : "0"; }
        };

        template <>
        struct OptionText<std::string>
        {
            // The file's bytes are taken as they are; only the dump adds quotes.
            static std::string FromText(const std::string& text) { return text; }
            static std::string ToText(const std::string& value) { return AppCfgConv::ToString(value); }
        };

        template <>
        struct OptionText<std::wstring>
        {
            // A wide option holds Unicode while the file holds code page bytes, so the text is
            // converted on the way in and on the way out.
            static std::wstring FromText(const std::string& text) { return DecodeCodePage(text); }
            static std::string ToText(const std::wstring& value) { return AppCfgConv::ToString(value); }
        };

        template <>
        struct OptionText<AppConfig::StringMap>
        {
            static AppConfig::StringMap FromText(const std::string& text) { return Utils::ParseOptionsMapCont(text); }
            static std::string ToText(const AppConfig::StringMap& value) { return AppCfgConv::ToString(value); }
        };

        boost::filesystem::path ExeDir()
        {
            // Needs the executable's record, so ExeName::Init must have run before a relative path
            // is resolved or a dump is written.
            return boost::filesystem::path(Utils::ExeName::Instance().GetExeName()).parent_path();
        }

        // The file named by params, or none when there is no file to read.
        std::unique_ptr<Utils::QtIniFile> CreateIniFile(const AppConfigParams& params)
        {
            namespace fs = boost::filesystem;

            // Three cases: without a configured path the default name in m_dirPath is used; a
            // relative path counts from the executable's folder, so "a/b.ini" for "/opt/x/app" is
            // "/opt/x/a/b.ini"; a rooted path is taken as given.
            fs::path path;
            if (params.m_configPath.empty())
            {
                path = params.m_dirPath / c_defaultFileName;
            }
            else
            {
                path = fs::path(Utils::UnicodeToLocaleString(params.m_configPath));
                if (!path.has_root_directory())
                    path = ExeDir() / path;
            }

            // This overload reports through ec instead of throwing. A file whose status cannot be
            // read, for instance for lack of permission, is then treated like an absent one.
            boost::system::error_code ec;
            const fs::file_status status = fs::status(path, ec);
            if (ec || !fs::exists(status))
            {
                // Only a path that was set explicitly and marked as required is fatal. Otherwise
                // null is returned, and the options keep their defaults.
                if (!params.m_configPath.empty() && params.m_mustExist)
                {
                    const std::wstring reason = Utils::LocaleStringToUnicode(ec.message());
                    ESS::DoAssert(fmt::format(L"Failed to load custom config: {} ({})",
                                              Utils::LocaleStringToUnicode(path.string()), reason),
                                  ESS_LOCATION, true);
                    // Ends the process even if the assertion handler returns, so a required file
                    // is never silently replaced by defaults.
                    std::abort();
                }
                return nullptr;
            }

            // Loading and the convert functor get the same code page, so the values reach the
            // setters in the encoding that DecodeCodePage expects.
            Utils::StringList lines;
            lines.LoadFromFile(QFile::decodeName(path.c_str()), c_codePage);
            const Utils::QtIniFile::ConvertFunctor conv(c_codePage);
            Utils::IniFile::ContDataSrc<QStringList, Utils::QtIniFile::ConvertFunctor> src(lines, conv);
            auto pIni = std::make_unique<Utils::QtIniFile>();
            pIni->Load(src, Utils::IniFileConfig());
            return pIni;
        }

        bool AllNamesAreUnique(const std::vector<AppConfigItem>& items)
        {
            // Sorting pointers leaves the items in their own order, which is also the order of the
            // dump. Equal names end up side by side: b, a, b becomes a, b, b, and adjacent_find
            // hits the pair.
            std::vector<const std::string*> names;
            names.reserve(items.size());
            for (const AppConfigItem& item : items)
                names.push_back(&item.m_name);
            std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            return std::adjacent_find(names.begin(), names.end(), [](const std::string* a, const std::string* b) {
                       return *a == *b;
                   }) == names.end();
        }

        const Utils::IniFileSection* FirstSection(const std::unique_ptr<Utils::QtIniFile>& pIni)
        {
            // No file and a file without sections look the same to the callers: no values.
            // Sections after the first are not read.
            if (!pIni || pIni->m_sections.IsEmpty())
                return nullptr;
            return pIni->m_sections[0];
        }

        const QmLogV2::Log& ConfigLog()
        {
            static const QmLogV2::Log log(QmLogV2::RootNode(), "AppConfig", false, QmLogV2::ChildrenDetach::Forbidden);
            return log;
        }

        // Returns false in each case, so a caller can log and give up in one statement. The error
        // number is passed in because later calls may overwrite errno.
        bool DumpFailed(const boost::filesystem::path& path, const char* step, int err)
        {
            const std::string reason = boost::system::error_code(err, boost::system::system_category()).message();
            ConfigLog().Add(QmLogV2::g_error, "Can't {} config dump {}: {}", step, path.string(), reason);
            return false;
        }
    }

    std::string MakeFieldFileName(const std::string& name)
    {
        // "m_logQmLogTrimm" becomes "LogQmLogTrimm". A bare "m_" is returned unchanged, as there
        // is no letter to raise; for "m_x" the rest after the letter is empty and the result is
        // "X".
        if (name.size() > 2 && name.compare(0, 2, "m_") == 0)
            return Utils::StringUpCase(name.substr(2, 1)) + name.substr(3);
        return name;
    }

    namespace AppCfgConv
    {
        template <>
        std::string ToString<std::string>(const std::string& value)
        {
            return Quoted(value);
        }

        template <>
        std::string ToString<std::wstring>(const std::wstring& value)
        {
            return Quoted(EncodeCodePage(value));
        }

        template <>
        std::string ToString<std::map<std::string, std::string>>(const std::map<std::string, std::string>& value)
        {
            // The entries a=1 and b=2 give "a = 1; b = 2; " inside the quotes, with the last
            // separator kept. A map iterates in key order, so equal maps dump alike.
            std::string text;
            for (const auto& entry : value)
                text += entry.first + " = " + entry.second + "; ";
            return Quoted(text);
        }
    }

    void CfgExtensions::Init(const GetRawValueFn& fn)
    {
        // Accepts one non-empty function, once. As the AppConfig constructor calls this on the
        // global object, a second AppConfig in the same process stops here.
        ESS_ASSERT(fn && !m_rawValueFn);
        m_rawValueFn = fn;
    }

    std::vector<AppConfigItem> CfgExtensions::Get()
    {
        // The providers are asked at the first call; later calls return a copy of the kept items.
        if (!m_items)
        {
            std::vector<AppConfigItem> items;
            for (const Provider& provider : m_providers)
            {
                const Group group = provider();
                items.insert(items.end(), group.second.begin(), group.second.end());
            }
            // Stored only after the last provider has returned, so if one throws, nothing is kept
            // and the next call starts again.
            m_items = std::move(items);
        }
        return *m_items;
    }

    CfgExtensions& GetGlobalCfgExt()
    {
        // Built at the first call, so code running during static initialisation can already use
        // it.
        static CfgExtensions g_cfgExt;
        return g_cfgExt;
    }

    template <class T>
    AppConfigItem AppConfig::CreateOptionInfo(Option<T>& option, const std::string& name,
                                              const std::string& description)
    {
        ESS_ASSERT(option.m_value && "Option value is empty");
        // The getter and the setter each hold a share of the value, not a reference to the option.
        // The item can therefore be copied freely, and a value set through it is seen by the
        // option at once.
        const std::shared_ptr<T> value = option.m_value;
        AppConfigItem item;
        item.m_name = name;
        item.m_key = MakeFieldFileName(name);
        item.m_description = description;
        item.m_getter = [value]() { return OptionText<T>::ToText(*value); };
        item.m_setter = [value](const std::string& text) { *value = OptionText<T>::FromText(text); };
        return item;
    }

    // The template's body is in this file, so other files can use it only for the types
    // instantiated here; a further type needs its own line.
    template AppConfigItem AppConfig::CreateOptionInfo(Option<bool>&, const std::string&, const std::string&);
    template AppConfigItem AppConfig::CreateOptionInfo(Option<std::int32_t>&, const std::string&, const std::string&);
    template AppConfigItem AppConfig::CreateOptionInfo(Option<std::uint32_t>&, const std::string&, const std::string&);
    template AppConfigItem AppConfig::CreateOptionInfo(Option<std::uint16_t>&, const std::string&, const std::string&);
    template AppConfigItem AppConfig::CreateOptionInfo(Option<double>&, const std::string&, const std::string&);
    template AppConfigItem AppConfig::CreateOptionInfo(Option<std::string>&, const std::string&, const std::string&);
    template AppConfigItem AppConfig::CreateOptionInfo(Option<std::wstring>&, const std::string&, const std::string&);
    template AppConfigItem AppConfig::CreateOptionInfo(Option<StringMap>&, const std::string&, const std::string&);

    template <class T>
    AppConfig::Option<T> AppConfig::CreateOption(const T& defaultValue, const std::string& name,
                                                 const std::string& description)
    {
        Option<T> option;
        option.m_value = std::make_shared<T>(defaultValue);
        // Appends to m_options while the option members are still being initialised, so m_options
        // has to be declared before them in the class.
        m_options.push_back(CreateOptionInfo(option, name, description));
        return option;
    }

    AppConfig::AppConfig(const AppConfigParams& params)
        : m_iniFile(), m_options(), m_rawValuesAccess()
#define APP_CONFIG_OPTION(Type, member, defaultValue, description)                                                     \
    , member(CreateOption<Type>(defaultValue, #member, description))
#include "AppUtils/AppConfigOptions.inc"
#undef APP_CONFIG_OPTION
    {
        // Loaded before the extensions are asked, because their raw lookups read this file.
        m_iniFile = CreateIniFile(params);

        CfgExtensions& ext = GetGlobalCfgExt();
        // Set before Get, so that a provider can already read raw values while it builds its
        // items. The function keeps this object's address and must not be called after the object
        // is gone.
        ext.Init([this](const std::string& name) { return GetRawValue(name); });
        for (const AppConfigItem& item : ext.Get())
            m_options.push_back(item);

        // Checked once both sources are in, so an extension that reuses the name of a built-in
        // option is caught too.
        ESS_ASSERT(AllNamesAreUnique(m_options));
        // Comes last, so that the file's values also reach the items of the extensions.
        LoadValuesFromIniFile();
    }

    AppConfig::~AppConfig() = default;

    void AppConfig::LoadValuesFromIniFile()
    {
        const Utils::IniFileSection* pSection = FirstSection(m_iniFile);
        if (pSection == nullptr)
            return;
        // The loop runs over the options and not over the file, so a key that matches no option is
        // passed over without a message.
        for (const AppConfigItem& item : m_options)
        {
            if (const Utils::IniFileItem* pItem = pSection->FindItem(item.m_key))
                item.m_setter(pItem->m_value);
        }
    }

    boost::optional<std::string> AppConfig::GetRawValue(const std::string& name) const
    {
        // The name is noted even when there is no file or no such key. The lock is held for this
        // statement only; the lookup below runs outside it.
        m_rawValuesAccess.LockPtr()->insert(name);

        const Utils::IniFileSection* pSection = FirstSection(m_iniFile);
        if (pSection == nullptr)
            return boost::none;
        if (const Utils::IniFileItem* pItem = pSection->FindItem(name))
            return pItem->m_value;
        return boost::none;
    }

    std::string AppConfig::RawValuesAccessList() const
    {
        // Keeps the lock until the function returns, so no name can be added during the loop.
        const auto names = m_rawValuesAccess.LockPtr();
        std::string text;
        for (const std::string& name : *names)
        {
            // Puts the separator between names only: a and b give "a;b".
            if (!text.empty())
                text += ';';
            text += name;
        }
        return text;
    }

    std::string AppConfig::ToString() const
    {
        std::string text;
        for (const AppConfigItem& item : m_options)
        {
            // Options marked as hidden are left out, so their values do not get into the dump. A
            // description shorter than the prefix simply compares unequal.
            if (item.m_description.compare(0, c_hiddenPrefix.size(), c_hiddenPrefix) == 0)
                continue;
            // A line reads "Key = value", followed by four spaces and "//" with the description if
            // there is one.
            text += item.m_key + " = " + item.m_getter();
            if (!item.m_description.empty())
                text += "    //" + item.m_description;
            text += '\n';
        }
        return text;
    }

    bool AppConfig::DumpConfigToFile(const std::string& fileName) const
    {
        // Filesystem v3 joins a rooted name too, so the dump stays beside the executable.
        const boost::filesystem::path path = ExeDir() / (fileName.empty() ? std::string(c_defaultFileName) : fileName);
        // Put together before the file is opened, so a getter that throws does not leave an
        // emptied file behind.
        const std::string text = ToString();

        // An existing file is cut to nothing first; with an empty fileName that is config.ini
        // beside the executable.
        std::FILE* pFile = std::fopen(path.c_str(), "wb");
        if (pFile == nullptr)
            return DumpFailed(path, "open", errno);
        const bool written = std::fwrite(text.data(), 1, text.size(), pFile) == text.size();
        // Saved now because fclose may change errno.
        const int writeErr = errno;
        // Closed even after a failed write, to release the handle. Buffered data may go out only
        // here, so a full disk can show up at this step and not in fwrite.
        const bool closed = std::fclose(pFile) == 0;
        if (!written)
            return DumpFailed(path, "write", writeErr);
        if (!closed)
            return DumpFailed(path, "close", errno);
        return true;
    }

    std::string AppConfig::DefaultResoucesPaths()
    {
        // A list parted by semicolons: two Qt resource roots first, then a folder on disk. Off
        // Windows the result is ":/brand;:/;../Resources/".
        return std::string(":/brand;:/;") + (Platform::OsVersion::IsOSWin() ? "./" : "../Resources/");
    }

    bool AppConfig::DefaultSsoExternal()
    {
        return Platform::OsVersion::IsOSWin();
    }

    AppConfig& AppConfigInstanceSet(const AppConfigParams& params)
    {
        ESS_ASSERT(g_pCfg == 0);
        // The pointer is set only when the constructor has finished, so an extension's provider
        // that calls AppConfigInstance while being asked for its items hits the assertion there.
        // The object is never freed.
        g_pCfg = new AppConfig(params);
        // The option is read at the time of the call, so the provider follows a later change of
        // the value.
        SetLogTrimmOptionProvider([]() { return g_pCfg->m_logQmLogTrimm.Value(); });
        return *g_pCfg;
    }

    const AppConfig& AppConfigInstance()
    {
        ESS_ASSERT(g_pCfg != 0);
        // Handed out as const; only the caller of AppConfigInstanceSet gets a reference through
        // which options can be changed.
        return *g_pCfg;
    }

    bool AppConfigInstanceInitialized()
    {
        // Lets code that may run before the configuration exists ask first, as AppConfigInstance
        // would stop on its assertion.
        return g_pCfg != nullptr;
    }
}
