#pragma once

// The platform's small services: byte order, narrowing of wide text, message
// translation, console helpers, and the operations that other platforms
// implement and Linux answers with fixed results (names, languages, windows,
// crash dialogs, hot keys ...). The fixed-result operations do nothing else:
// callbacks are not called, out-parameters are not touched.
//
// Threads: any thread. Translation is the only shared state: the installed
// function and every translation run under one process-wide recursive lock,
// so a translation function may call Translate itself. KeyWasPressed changes
// the terminal settings of standard input on its first call for good.
//
// Fatal ("Unimplemented!", then the process is aborted): OpenUrl,
// ExecuteAssociation, ExecuteAssociationTrackable,
// GetCurrentProcessThreadCount, OpenStdIOFile.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>

#include "Utils/Base/BasicInterface.h"

namespace Platform
{
    // No alignment on this platform: the size comes back unchanged.
    unsigned long PlatformDataAlign(unsigned long size);

    unsigned int RevertBytesInDword(unsigned int value);
    unsigned short RevertBytesInWord(unsigned short value);

    namespace PlatformShared
    {
        // The text in UTF-8; a value that is no character (a surrogate, or
        // above U+10FFFF) becomes U+FFFD. Encoded here, without the locale or
        // any allocation but the result's one: the fatal path writes with it.
        std::string ToString(const std::wstring& text);
    }

    // --- Translation

    // (context, source text in UTF-8, disambiguation, count) -> translated text.
    using TranslateFn = boost::function<std::wstring(const char*, const char*, const char*, int)>;

    // Installs (replaces) the process-wide translation function; an empty one
    // removes it.
    void SetTranslation(const TranslateFn& fn);

    // The installed function's answer for the four arguments, called under the
    // translation lock. Without one: the source text, with "%n" and then "%Ln"
    // replaced by n in decimal unless n is -1.
    std::wstring Translate(const char* context, const char* text, const char* disambiguation, int n);

    // Translate with the context "Platform".
    std::wstring tr(const char* text, const char* disambiguation = nullptr, int n = -1);

    // --- Console

    // The next character waiting on standard input, or -1 at once when none
    // is. The first call leaves canonical (line) mode and unbuffers stdin.
    int KeyWasPressed();

    // Run the programs "clear" and "reboot" (found through PATH, no shell)
    // and wait for them. The error text when the program could not be
    // started (as RunProgramAndWait); empty when it ran, whatever its exit
    // status.
    std::wstring ClearScreen();
    std::wstring ExecReboot();

    namespace detail
    {
        // Starts argv[0] (searched in PATH unless it holds a "/") with argv
        // and the process's environment, directly rather than through a shell
        // and without the host's descriptors, and waits for it to end. Empty
        // text when it ran (its exit status is not looked at); else why it
        // could not be started: "Fork failed" or "Cannot execute '<argv[0]>':
        // <system text>" (not in PATH: "No such file or directory").
        // Fatal: an empty argv ("!argv.empty()").
        std::wstring RunProgramAndWait(const std::vector<std::string>& argv);
    }

    // --- Fixed results

    std::wstring GetComputerName();                    // "UNIX"
    std::wstring GetComputerUserName(bool withDomain); // "VORoro"
    std::wstring GetComputerDomain();                  // empty
    int GetLanguageSystem();                           // 1052
    int GetLanguageUser();                             // 1052
    std::wstring GetLocaleCountry();                   // "ENU"
    std::wstring CheckAppInstalled(const std::wstring& appName);
    std::wstring GetSelectedTextFromForegroundApp(std::wstring* pError);
    std::string GetLegacySoftPhoneInstanceId();
    std::string GetHeapState();
    std::string IconExtension();

    bool IsWindowEnabled(long window); // true
    bool RegisterDockHandler();        // true

    // All false.
    using LaunchAsUserCallback = boost::function<void()>;
    bool SetWindowTopMost(long window, bool topMost);
    bool SetForegroundWindow(long window);
    bool LaunchAsUser(const std::wstring& commandLine, const LaunchAsUserCallback& onLaunched);
    bool ShowCrashDialog(const char* caption, const char* text, std::string& userComment);
    bool SendCrashReport(const std::wstring& reportFile, const std::vector<std::wstring>& attachments);
    bool ShellOpen(const boost::filesystem::path& path);
    bool CheckCrashReports(std::vector<std::string>& reports);
    bool DirectXHALExist();
    bool InsideIrqContext();

    int MapQTKeyCodeToNative(int qtKeyCode); // 0

    struct MonitorInfo
    {
        int left = 0;
        int top = 0;
        int width = 0;
        int height = 0;
    };

    MonitorInfo GetPrimaryMonitor(); // every field zero

    struct HotKeyDescriptor
    {
        int key = 0;
        int modifiers = 0;
    };

    using HotkeyFn = boost::function<void()>;
    using HotkeyErrorFn = boost::function<void(const std::wstring&)>;

    // Releasing the handle would unregister the hot key; here it is empty.
    std::shared_ptr<Utils::IVirtualDestroy> CreateGlobalHotkey(const HotKeyDescriptor& key, const HotkeyFn& onPressed,
                                                               const HotkeyErrorFn& onError);

    class LegacySPLockerBase
    {
    public:
        virtual ~LegacySPLockerBase() = default;
        virtual int Status() const; // 0
    };

    std::shared_ptr<LegacySPLockerBase> CreateLegacySoftPhoneLocker();

    class ApplicationObserver : public Utils::IBasicInterface
    {
    public:
        virtual bool InstallNativeEventFilter() const;                                      // false
        virtual bool NativeEventFilter(const char* eventType, void* message, long* result); // false
    };

    std::shared_ptr<ApplicationObserver> CreateApplicationObserver();

    // Do nothing.
    void ShowAssertMessage(const char* message);
    void ShowMessageBox(const std::string& message, const std::string& detail);
    void ShowMessageBox(const std::wstring& message, const std::wstring& detail);
    void AddFileToCrashReport(const std::wstring& path);
    void ShowConsolWindow();
    void HideConsolWindow();
    void GenerateMiniDump();
    void LaunchApplication(const std::wstring& path);
    void SetCurrentProcessExplicitAppUserModelID(const std::wstring& id);

    // --- Unimplemented: fatal.

    [[noreturn]] bool OpenUrl(const std::string& url, std::wstring* pError);
    [[noreturn]] bool ExecuteAssociation(const boost::filesystem::path& path, const std::wstring& args,
                                         std::wstring* pError);
    [[noreturn]] bool ExecuteAssociationTrackable(const boost::filesystem::path& path, const std::wstring& args,
                                                  std::wstring* pError);
    [[noreturn]] int GetCurrentProcessThreadCount();
    [[noreturn]] std::FILE* OpenStdIOFile(const boost::filesystem::path& path, const char* mode);
}
