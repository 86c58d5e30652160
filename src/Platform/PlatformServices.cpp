/*
 * Holds the small services the program asks of the platform, from UTF-8 narrowing to console
 * input, and gives constant answers for desktop operations. Narrowing sizes the text in one pass
 * and encodes it in a second, both through the same two helpers so that they agree. Translation
 * goes through one shared state whose lock stays held while the installed function runs.
 * ClearScreen and ExecReboot both go through RunProgramAndWait, which resolves the name, starts
 * the child, waits for it and turns a failed start into text.
 */
#include "Platform/PlatformServices.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Platform/Spawn.h"
#include "Utils/App/ExeName.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringUtils.h"

namespace Platform
{
    namespace
    {
        // Keeps the installed function and its lock in one object, so neither can exist without
        // the other.
        struct Translation
        {
            // Translate holds this lock while it calls fn. With a plain mutex, a translation
            // function that calls Translate or tr on the same thread would deadlock.
            MutexRecursive mutex;
            TranslateFn fn; // guarded by mutex
        };

        // Never destroyed: translations may run during static destruction.
        Translation& TranslationState()
        {
            // Being a function-local static, the state is also made correctly when a static
            // initialiser in another source file translates before g_translationAtLoad is set. It
            // is held by pointer so that no destructor runs at exit.
            static Translation* const pState = new Translation();
            return *pState;
        }

        // Created while the library loads, before any caller can translate.
        Translation& g_translationAtLoad = TranslationState();

        // ToString treats each wchar_t as one whole code point. With 16-bit units, both halves of
        // a surrogate pair would come out as U+FFFD.
        static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide text is UTF-32");

        // Maps each value to something UTF-8 can encode; Utf8Length and the encoder rely on this
        // having run first.
        char32_t CodePoint(wchar_t c)
        {
            // The cast to unsigned turns a negative wchar_t into a huge value, so the upper bound
            // below catches it too.
            const char32_t v = static_cast<char32_t>(c);
            // 0x10FFFF passes unchanged, while 0x110000 and 0xD800 both become 0xFFFD.
            return v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : v;
        }

        // Bytes needed for a value already passed through CodePoint: U+0041 takes 1, U+00E9 takes
        // 2, U+20AC takes 3 and U+1F600 takes 4. ToString uses it both to reserve and to choose
        // the encoding.
        std::size_t Utf8Length(char32_t c)
        {
            return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        }

        // Returns a value just so that KeyWasPressed can run it once as the initialiser of a
        // static.
        bool PrepareStdinForKeys()
        {
            termios settings{};
            // Fails when standard input is a pipe or a file; the terminal step is then skipped,
            // but the unbuffering below still happens.
            if (tcgetattr(STDIN_FILENO, &settings) == 0)
            {
                // Clears the line-mode bit alone. Echo and signal keys stay as the terminal had
                // them.
                settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
                tcsetattr(STDIN_FILENO, TCSANOW, &settings);
            }
            // With a buffer, one getchar could pull several waiting bytes into stdio. FIONREAD
            // counts just what the kernel still holds, so KeyWasPressed would then report -1 with
            // characters left unread.
            std::setvbuf(stdin, nullptr, _IONBF, 0);
            return true;
        }
    }

    unsigned long PlatformDataAlign(unsigned long size)
    {
        return size;
    }

    // 0x11223344 becomes 0x44332211; applying it twice restores the value.
    unsigned int RevertBytesInDword(unsigned int value)
    {
        return __builtin_bswap32(value);
    }

    unsigned short RevertBytesInWord(unsigned short value)
    {
        return __builtin_bswap16(value);
    }

    std::string PlatformShared::ToString(const std::wstring& text)
    {
        // The first pass adds up the exact byte count, so the single reserve covers every
        // push_back below and the string does not grow on the way.
        std::size_t length = 0;
        for (const wchar_t w : text)
            length += Utf8Length(CodePoint(w));
        std::string res;
        res.reserve(length);
        for (const wchar_t w : text)
        {
            const char32_t c = CodePoint(w);
            switch (Utf8Length(c))
            {
            case 1:
                res.push_back(static_cast<char>(c));
                break;
            // U+00E9 gives 0xC3 0xA9: the top bits (3) go into the lead byte and the low six
            // (0x29) into the continuation byte.
            case 2:
                res.push_back(static_cast<char>(0xC0 | (c >> 6)));
                res.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                break;
            // U+20AC gives 0xE2 0x82 0xAC. Replaced values also land here: U+FFFD gives 0xEF 0xBF
            // 0xBD.
            case 3:
                res.push_back(static_cast<char>(0xE0 | (c >> 12)));
                res.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                res.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                break;
            // Length 4, for values from U+10000 up: U+1F600 gives 0xF0 0x9F 0x98 0x80.
            default:
                res.push_back(static_cast<char>(0xF0 | (c >> 18)));
                res.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                res.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                res.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                break;
            }
        }
        return res;
    }

    // --- Translation

    void SetTranslation(const TranslateFn& fn)
    {
        Translation& state = TranslationState();
        // Waits for a translation running in another thread, so after the return no other thread
        // is still inside the old function.
        std::lock_guard<MutexRecursive> lock(state.mutex);
        state.fn = fn;
    }

    std::wstring Translate(const char* context, const char* text, const char* disambiguation, int n)
    {
        // A null text counts as empty for the fallback, but the installed function still receives
        // the original pointer, null included.
        const std::wstring source = Utils::Utf8ToWstring(text != nullptr ? text : "");

        Translation& state = TranslationState();
        std::lock_guard<MutexRecursive> lock(state.mutex);
        // The test and the call share one lock, so the function cannot be removed by another
        // thread between them.
        if (!state.fn.empty())
            return state.fn(context, text, disambiguation, n);
        // -1 means no count was given, and any placeholder stays in the text as it is.
        if (n == -1)
            return source;

        const std::wstring number = LexicalCast<std::wstring>(n);
        // With n = 3, "%n files" becomes "3 files". The order of the two steps does no harm, as
        // "%Ln" does not contain "%n".
        const std::wstring res = Utils::SubstituteOneString<std::wstring>(source, L"%n", number);
        return Utils::SubstituteOneString<std::wstring>(res, L"%Ln", number);
    }

    std::wstring tr(const char* text, const char* disambiguation, int n)
    {
        return Translate("Platform", text, disambiguation, n);
    }

    // --- Console

    int KeyWasPressed()
    {
        // The static's initialiser runs once, even if several threads make the first call
        // together.
        static const bool c_prepared = PrepareStdinForKeys();
        static_cast<void>(c_prepared);

        int waiting = 0;
        // Asks the kernel how many bytes wait, since getchar alone would block on an empty
        // terminal. A failing ioctl also counts as no key.
        if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting == 0)
            return -1;
        // Takes one byte, so a key that sends several, such as an arrow key, needs several calls.
        return std::getchar();
    }

    std::wstring ClearScreen()
    {
        return detail::RunProgramAndWait({"clear"});
    }

    std::wstring ExecReboot()
    {
        return detail::RunProgramAndWait({"reboot"});
    }

    std::wstring detail::RunProgramAndWait(const std::vector<std::string>& argv)
    {
        ESS_ASSERT(!argv.empty());

        // Works on a copy: the child gets the resolved path as its argv[0], while error texts keep
        // the name the caller gave.
        std::vector<std::string> resolved = argv;
        resolved[0] = FindInPath(argv[0]);
        // An empty path means the program was not found, which is reported as ENOENT without
        // starting a child.
        if (resolved[0].empty())
            return SpawnError(Utils::LocaleStringToUnicode(argv[0]), ENOENT);
        std::vector<char*> args;
        Utils::CmdLineSplitter::MakeArr(resolved, args);
        SpawnedChild child;
        int execError = 0;
        if (!Spawn(args.data(), environ, child, execError))
            return SpawnError(Utils::LocaleStringToUnicode(argv[0]), execError);
        // The wait needs the pidfd, so it is closed afterwards; without the close each run would
        // leak a descriptor.
        WaitForChild(child.pidfd);
        close(child.pidfd);
        return std::wstring();
    }

    // --- Fixed results

    std::wstring GetComputerName()
    {
        return L"UNIX";
    }

    std::wstring GetComputerUserName(bool withDomain)
    {
        return L"VORoro";
    }

    std::wstring GetComputerDomain()
    {
        return std::wstring();
    }

    int GetLanguageSystem()
    {
        return 1052;
    }

    int GetLanguageUser()
    {
        return 1052;
    }

    std::wstring GetLocaleCountry()
    {
        return L"ENU";
    }

    std::wstring CheckAppInstalled(const std::wstring& appName)
    {
        return std::wstring();
    }

    std::wstring GetSelectedTextFromForegroundApp(std::wstring* pError)
    {
        return std::wstring();
    }

    std::string GetLegacySoftPhoneInstanceId()
    {
        return std::string();
    }

    std::string GetHeapState()
    {
        return std::string();
    }

    std::string IconExtension()
    {
        return std::string();
    }

    bool IsWindowEnabled(long window)
    {
        return true;
    }

    bool RegisterDockHandler()
    {
        return true;
    }

    bool SetWindowTopMost(long window, bool topMost)
    {
        return false;
    }

    bool SetForegroundWindow(long window)
    {
        return false;
    }

    bool LaunchAsUser(const std::wstring& commandLine, const LaunchAsUserCallback& onLaunched)
    {
        return false;
    }

    bool ShowCrashDialog(const char* caption, const char* text, std::string& userComment)
    {
        return false;
    }

    bool SendCrashReport(const std::wstring& reportFile, const std::vector<std::wstring>& attachments)
    {
        return false;
    }

    bool ShellOpen(const boost::filesystem::path& path)
    {
        return false;
    }

    bool CheckCrashReports(std::vector<std::string>& reports)
    {
        return false;
    }

    bool DirectXHALExist()
    {
        return false;
    }

    bool InsideIrqContext()
    {
        return false;
    }

    int MapQTKeyCodeToNative(int qtKeyCode)
    {
        return 0;
    }

    // Width and height are zero as well, so a caller must not divide by them.
    MonitorInfo GetPrimaryMonitor()
    {
        return MonitorInfo();
    }

    std::shared_ptr<Utils::IVirtualDestroy> CreateGlobalHotkey(const HotKeyDescriptor& key, const HotkeyFn& onPressed,
                                                               const HotkeyErrorFn& onError)
    {
        return nullptr;
    }

    int LegacySPLockerBase::Status() const
    {
        return 0;
    }

    // Unlike CreateGlobalHotkey, this returns a real object, so Status can be called on the
    // result.
    std::shared_ptr<LegacySPLockerBase> CreateLegacySoftPhoneLocker()
    {
        return std::make_shared<LegacySPLockerBase>();
    }

    bool ApplicationObserver::InstallNativeEventFilter() const
    {
        return false;
    }

    bool ApplicationObserver::NativeEventFilter(const char* eventType, void* message, long* result)
    {
        return false;
    }

    std::shared_ptr<ApplicationObserver> CreateApplicationObserver()
    {
        return std::make_shared<ApplicationObserver>();
    }

    void ShowAssertMessage(const char* message)
    {
    }

    void ShowMessageBox(const std::string& message, const std::string& detail)
    {
    }

    void ShowMessageBox(const std::wstring& message, const std::wstring& detail)
    {
    }

    void AddFileToCrashReport(const std::wstring& path)
    {
    }

    void ShowConsolWindow()
    {
    }

    void HideConsolWindow()
    {
    }

    void GenerateMiniDump()
    {
    }

    void LaunchApplication(const std::wstring& path)
    {
    }

    void SetCurrentProcessExplicitAppUserModelID(const std::wstring& id)
    {
    }

    // --- Unimplemented

    bool OpenUrl(const std::string& url, std::wstring* pError)
    {
        // The header declares these functions [[noreturn]], so the macro must not come back;
        // returning from one would be undefined behaviour.
        ESS_HALT("Unimplemented!");
    }

    bool ExecuteAssociation(const boost::filesystem::path& path, const std::wstring& args, std::wstring* pError)
    {
        ESS_HALT("Unimplemented!");
    }

    bool ExecuteAssociationTrackable(const boost::filesystem::path& path, const std::wstring& args,
                                     std::wstring* pError)
    {
        ESS_HALT("Unimplemented!");
    }

    int GetCurrentProcessThreadCount()
    {
        ESS_HALT("Unimplemented!");
    }

    std::FILE* OpenStdIOFile(const boost::filesystem::path& path, const char* mode)
    {
        ESS_HALT("Unimplemented!");
    }
}
