/*
 * Checks the Linux side of the Platform services: byte swapping, UTF-8 output, translation,
 * console input, starting programs, and calls with fixed or fatal answers. Tests that replace
 * standard input, change PATH or expect the process to die run that part inside EXPECT_EXIT, in a
 * child process, so the test process keeps its own state; helpers written for this return an exit
 * code that tells which step failed. Programs are started on files in a TempDir, and
 * RunWhileWaited shows that a call really waits for its program. The translation function is
 * process-wide, so the TranslationTest fixture removes it after each test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/PlatformServices.h"
#include "Platform/Spawn.h"
#include "Support/BlockingCall.h"
#include "Support/FatalText.h"
#include "Utils/Text/StringConv.h"

namespace
{
    using testing::KilledBySignal;

    // A fresh directory under the test's temporary directory; removed with
    // its files (no subdirectories) at the end of the scope.
    class TempDir
    {
    public:
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
        // null-terminated buffer, which the non-const data() gives. A failure is only recorded by
        // EXPECT_NE and does not stop the constructor.
        TempDir()
        {
            std::string pattern = testing::TempDir() + "ps_services_XXXXXX";
            EXPECT_NE(nullptr, ::mkdtemp(pattern.data()));
            m_path = pattern;
        }

        // The files go first because rmdir removes only an empty directory. For a name that was
        // never created unlink just fails, which is ignored; a file made here without asking
        // File() for its name would keep the directory in place.
        ~TempDir()
        {
            for (const std::string& f : m_files)
                ::unlink(f.c_str());
            ::rmdir(m_path.c_str());
        }

        // A copy would unlink the same files and remove the directory when it ends, while the
        // first object is still in use.
        TempDir(const TempDir&) = delete;
        TempDir& operator=(const TempDir&) = delete;

        const std::string& Path() const { return m_path; }

        // The name is removed at the end of the scope whether or not it is written.
        std::string File(const std::string& name)
        {
            m_files.push_back(m_path + "/" + name);
            return m_files.back();
        }

    private:
        std::string m_path;
        std::vector<std::string> m_files;
    };

    bool FileExists(const std::string& path)
    {
        return ::access(path.c_str(), F_OK) == 0;
    }

    std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        // These iterators take the raw characters, so spaces and line ends are kept, and a file
        // that cannot be opened gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // ---- byte order and narrowing

    TEST(PlatformServicesTest, RevertBytesReversesTheByteOrder)
    {
        struct DwordCase
        {
            unsigned int in, out;
        };
        // Whole bytes change places while the bits inside a byte keep theirs: 0x80000001 is 80 00
        // 00 01, which read backwards is 01 00 00 80.
        for (const DwordCase& c : {DwordCase{0x11223344u, 0x44332211u}, DwordCase{0x000000FFu, 0xFF000000u},
                                   DwordCase{0x80000001u, 0x01000080u}, DwordCase{0u, 0u}})
        {
            EXPECT_EQ(c.out, Platform::RevertBytesInDword(c.in)) << std::hex << c.in;
            // Reversing twice gives the start value, so each row also holds from right to left.
            EXPECT_EQ(c.in, Platform::RevertBytesInDword(c.out)) << std::hex << c.out;
        }

        struct WordCase
        {
            unsigned short in, out;
        };
        // Shifts on a 16-bit value are done in int, so bits can move above bit 15; they must not
        // show in the result. 0x8001 gives 0x0180 and nothing more.
        for (const WordCase& c : {WordCase{0x1122, 0x2211}, WordCase{0x00FF, 0xFF00}, WordCase{0x8001, 0x0180}})
        {
            EXPECT_EQ(c.out, Platform::RevertBytesInWord(c.in)) << std::hex << c.in;
            EXPECT_EQ(c.in, Platform::RevertBytesInWord(c.out)) << std::hex << c.out;
        }
    }

    TEST(PlatformServicesTest, ToStringWritesUtf8AndReplacesWhatIsNoCharacter)
    {
        struct Case
        {
            std::wstring in;
            std::string out;
        };
        // U+FFFD in UTF-8. Each element that is no character is replaced by one of these.
        const std::string replacement = "\xef\xbf\xbd";
        // The rows sit on the limits of the encoded lengths: U+007F takes one byte, U+0080 to
        // U+07FF two, U+0800 to U+FFFF three, U+10000 to U+10FFFF four. For example 0x0416 splits
        // into 0x10 and 0x16, giving 0xC0+0x10 = D0 and 0x80+0x16 = 96. The text with a null
        // inside is given its length, as the constructor would otherwise stop at the null.
        const Case cases[] = {
            {L"", ""},
            {L"Aborted!", "Aborted!"},
            {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
            {L"\u007f", "\x7f"},
            {L"\u0080", "\xc2\x80"},
            {L"\u0416\u00e9", "\xd0\x96\xc3\xa9"},
            {L"\u07ff", "\xdf\xbf"},
            {L"\u0800", "\xe0\xa0\x80"},
            {L"\u4e2d", "\xe4\xb8\xad"},
            {L"\ufffd", replacement},
            {L"\uffff", "\xef\xbf\xbf"},
            {L"\U00010000", "\xf0\x90\x80\x80"},
            {L"\U0001F642", "\xf0\x9f\x99\x82"},
            {L"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
            // Surrogates, values past U+10FFFF and negative ones, each alone
            // and between characters that must come through whole.
            {std::wstring(1, static_cast<wchar_t>(0xD800)), replacement},
            {std::wstring(1, static_cast<wchar_t>(0xDFFF)), replacement},
            {std::wstring(1, static_cast<wchar_t>(0x110000)), replacement},
            {std::wstring(1, static_cast<wchar_t>(-1)), replacement},
            {L"a" + std::wstring(1, static_cast<wchar_t>(0xDC00)) + L"\u0416" +
                 std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)) + L"b",
             "a" + replacement + "\xd0\x96" + replacement + "b"},
        };
        for (const Case& c : cases)
        {
            std::string hex;
            // Printed as numbers because surrogates and values out of range have no readable form.
            // The step through char32_t shows -1 as 4294967295 and keeps the sign from spreading
            // into a wider type.
            for (const wchar_t w : c.in)
                hex += " " + std::to_string(static_cast<unsigned long>(static_cast<char32_t>(w)));
            EXPECT_EQ(c.out, Platform::PlatformShared::ToString(c.in)) << "code points:" << hex;
        }
    }

    // ---- translation

    // Leaves no translation function installed for the next test.
    class TranslationTest : public testing::Test
    {
    protected:
        // An empty TranslateFn uninstalls the current one. Placed in the destructor, this also
        // runs when a failed ASSERT ends a test early.
        ~TranslationTest() override
        {
            Platform::SetTranslation(Platform::TranslateFn());
        }
    };

    struct TranslateCall
    {
        std::string context, text, disambiguation;
        int n = 0;
    };

    // Arguments of the latest RecordingTranslation call. It is written without a lock, so that
    // function suits only tests that translate on one thread.
    TranslateCall g_lastCall;

    // Keeps copies, so the test can look at the arguments after the call. Null pointers are stored
    // as "<null>", since a std::string must not be built from null. The answer still holds %n to
    // show that Translate does not put the count into what an installed function returns.
    std::wstring RecordingTranslation(const char* context, const char* text, const char* disambiguation, int n)
    {
        g_lastCall = TranslateCall{context ? context : "<null>", text ? text : "<null>",
                                   disambiguation ? disambiguation : "<null>", n};
        return L"T %n";
    }

    // Calls Translate again from inside the installed function; the changed context ends the
    // recursion after one step. If Translate held a plain mutex while it calls the function, this
    // would lock up.
    std::wstring NestingTranslation(const char* context, const char* text, const char* disambiguation, int n)
    {
        if (std::string(context) == "outer")
            return L"<" + Platform::Translate("inner", text, disambiguation, n) + L">";
        return L"inner:" + Utils::Utf8ToWstring(text);
    }

    // Its answer differs from the "2" that the untranslated text gives, so a reader can tell the
    // two states apart.
    std::wstring UpperTranslation(const char* context, const char* text, const char* disambiguation, int n)
    {
        return L"UP";
    }

    TEST_F(TranslationTest, WithoutFunctionReplacesPercentNAndPercentLnByTheCount)
    {
        struct Case
        {
            const char* text;
            int n;
            std::wstring expected;
        };
        // A count of -1 means "no count" and leaves the marks as they are, while another negative
        // number such as -5 is written out. The source text is read as UTF-8, so the bytes c3 a9
        // become one character, and a count without a mark to take it is ignored.
        const Case cases[] = {
            {"%n file(s), %Ln item(s)", 3, L"3 file(s), 3 item(s)"},
            {"%n of %n", 12, L"12 of 12"},
            {"%n below", -5, L"-5 below"},
            {"%n file(s), %Ln item(s)", -1, L"%n file(s), %Ln item(s)"},
            {"caf\xc3\xa9 %n", 0, L"caf\u00e9 0"},
            {"no count", 7, L"no count"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.expected, Platform::Translate("Ctx", c.text, nullptr, c.n)) << c.text << " " << c.n;
    }

    TEST_F(TranslationTest, InstalledFunctionGetsTheArgumentsAndItsAnswerIsFinal)
    {
        Platform::SetTranslation(&RecordingTranslation);
        EXPECT_EQ(L"T %n", Platform::Translate("Ctx", "Source", "which", 4));
        EXPECT_EQ("Ctx", g_lastCall.context);
        EXPECT_EQ("Source", g_lastCall.text);
        EXPECT_EQ("which", g_lastCall.disambiguation);
        EXPECT_EQ(4, g_lastCall.n);

        // With the text alone, tr fills in the context "Platform", a null disambiguation and the
        // count -1.
        EXPECT_EQ(L"T %n", Platform::tr("<ProgramName>"));
        EXPECT_EQ("Platform", g_lastCall.context);
        EXPECT_EQ("<ProgramName>", g_lastCall.text);
        EXPECT_EQ("<null>", g_lastCall.disambiguation);
        EXPECT_EQ(-1, g_lastCall.n);

        Platform::SetTranslation(Platform::TranslateFn());
        EXPECT_EQ(L"<ProgramName>", Platform::tr("<ProgramName>"));
    }

    TEST_F(TranslationTest, FunctionMayTranslateItself)
    {
        Platform::SetTranslation(&NestingTranslation);
        // "outer" makes the function ask for "inner", which answers "inner:hello"; the outer call
        // then puts the angle brackets around it.
        EXPECT_EQ(L"<inner:hello>", Platform::Translate("outer", "hello", nullptr, -1));
    }

    TEST_F(TranslationTest, TranslatingWhileTheFunctionIsReplacedGivesOneOfTheirAnswers)
    {
        std::atomic<bool> stop{false}; // relaxed: a plain stop request
        std::atomic<int> bad{0};       // relaxed: read after join
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i)
        {
            readers.emplace_back(
                [&stop, &bad]
                {
                    while (!stop.load(std::memory_order_relaxed))
                    {
                        const std::wstring res = Platform::tr("%n", nullptr, 2);
                        // "%n" with the count 2 gives "2" while no function is installed and "UP"
                        // while UpperTranslation is. Any other text would mean that a call mixed
                        // the two states.
                        if (res != L"2" && res != L"UP")
                            bad.fetch_add(1, std::memory_order_relaxed);
                    }
                });
        }
        // Even passes install the function and odd ones remove it, so the last pass, 1999, leaves
        // none installed while the readers finish.
        for (int i = 0; i < 2000; ++i)
            Platform::SetTranslation(i % 2 == 0 ? Platform::TranslateFn(&UpperTranslation) : Platform::TranslateFn());
        // Has to come before the joins, since the readers loop until they see it.
        stop.store(true, std::memory_order_relaxed);
        for (std::thread& t : readers)
            t.join();
        EXPECT_EQ(0, bad.load(std::memory_order_relaxed));
    }

    // ---- console and programs

    TEST(PlatformServicesTest, KeyWasPressedReturnsWaitingCharactersThenMinusOneWithoutBlocking)
    {
        // Exit codes 10 and 11 mean that the set-up failed; 1, 2 and 3 tell which check of
        // KeyWasPressed did.
        auto run = []
        {
            int fds[2];
            // The read end becomes standard input. The write end stays open in this process, so
            // the empty pipe means "nothing waiting yet" and not end of file.
            if (::pipe(fds) != 0 || ::dup2(fds[0], STDIN_FILENO) < 0)
                return 10;
            if (Platform::KeyWasPressed() != -1)
                return 1;
            if (::write(fds[1], "xy", 2) != 2)
                return 11;
            // Both characters arrive in one write and must come out one per call, in order. A call
            // that took both and kept only the first would lose the y.
            if (Platform::KeyWasPressed() != 'x' || Platform::KeyWasPressed() != 'y')
                return 2;
            return Platform::KeyWasPressed() == -1 ? 0 : 3;
        };
        // run() is evaluated in the child process, so the test process keeps its own standard
        // input. _Exit leaves at once, without exit handlers or static destructors.
        EXPECT_EXIT(std::_Exit(run()), testing::ExitedWithCode(0), "");
    }

    TEST(PlatformServicesTest, RunProgramAndWaitReportsWhyAProgramDidNotStart)
    {
        TempDir dir;
        const std::string plain = dir.File("plain");
        // The temporary stream is closed at the end of the statement, so the script is complete by
        // the time it is started; Linux refuses to execute a file that is still open for writing.
        std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
        ::chmod(plain.c_str(), 0644);
        // This file exists and may be executed, but its interpreter does not exist, and exec
        // reports that with the same error as a missing file.
        const std::string orphanScript = dir.File("orphan");
        std::ofstream(orphanScript) << "#!/nonexistent/ps-interpreter\n";
        ::chmod(orphanScript.c_str(), 0755);

        struct Case
        {
            std::string program;
            std::string error; // empty: it ran (its exit status does not count)
        };
        // A name without a slash is looked up in PATH. "false" exits with a failure status and
        // still counts as run, because only a failed start is reported. A directory and a file
        // without execute permission both give "Permission denied".
        const std::vector<Case> cases = {
            {"/bin/true", ""},
            {"false", ""},
            {"/nonexistent/ps-no-such-program", "No such file or directory"},
            {"ps-no-such-program-in-path", "No such file or directory"},
            {plain, "Permission denied"},
            {dir.Path(), "Permission denied"},
            {orphanScript, "No such file or directory"},
        };
        for (const Case& c : cases)
        {
            const std::wstring expected =
                c.error.empty() ? L"" : Utils::Utf8ToWstring("Cannot execute '" + c.program + "': " + c.error);
            EXPECT_EQ(expected, Platform::detail::RunProgramAndWait({c.program})) << c.program;
        }
    }

    // Runs the call on a thread of its own and lets the program it starts go
    // on (a line through the FIFO go) only once the call waits for the
    // program: the call's result, or "did not wait" for a call that returned
    // without an error first.
    std::wstring RunWhileWaited(const std::function<std::wstring()>& call, const std::string& go)
    {
        // Read and write: never blocks, and holds the line until the program reads it.
        const int fd = ::open(go.c_str(), O_RDWR);
        // An EXPECT inside a helper that returns a value, where ASSERT cannot be used; a failure
        // is recorded and the call goes on.
        EXPECT_GE(fd, 0);
        std::wstring result;
        // The call runs on its own thread, and waitid is the system call in which it should come
        // to rest. That thread writes result, so it may be read only after Join().
        TestSupport::BlockingCall running([&]() { result = call(); }, {SYS_waitid});
        const bool waited = running.Blocks();
        // Written even if the call was not seen waiting: the program sits in its read until this
        // line comes, and a call that waits for it late would otherwise never let Join() return.
        EXPECT_EQ(3, ::write(fd, "go\n", 3));
        running.Join();
        ::close(fd);
        // The condition covers both parts of the "or". An error text is passed on even without a
        // wait, since a program that did not start gives nothing to wait for; an empty result
        // without a wait becomes a text, so that callers expecting "" fail.
        return waited || !result.empty() ? result : L"did not wait";
    }

    TEST(PlatformServicesTest, RunProgramAndWaitPassesArgumentsWithoutAShellAndWaits)
    {
        TempDir dir;
        const std::string out = dir.File("out");
        const std::string go = dir.File("go");
        ASSERT_EQ(0, ::mkfifo(go.c_str(), 0600));
        // Holds spaces, a semicolon, a variable, backticks and both kinds of quotes, all of which
        // a shell would split or expand if it got them as command text.
        const std::string tricky = "a b;c $HOME `id` 'q' \"d\"";
        EXPECT_EQ(L"", RunWhileWaited(
                           [&]() {
                               // After -c and the script, "sh" becomes $0, so tricky is $1, out is
                               // $2 and go is $3. The script first blocks on the FIFO and only
                               // then writes $1; printf '%s' adds no line end, so the file must
                               // equal tricky exactly.
                               return Platform::detail::RunProgramAndWait(
                                   {"/bin/sh", "-c", "read x < \"$3\"; printf '%s' \"$1\" > \"$2\"", "sh", tricky,
                                    out, go});
                           },
                           go));
        // The program writes this file only after it was let go, so reading it here relies on the
        // call having waited for the program's end.
        EXPECT_EQ(tricky, ReadFile(out));
    }

    TEST(PlatformServicesTest, RunProgramAndWaitKeepsTheHostsDescriptorsFromTheChild)
    {
        TempDir dir;
        const std::string out = dir.File("out");
        // The script below names descriptor 97 in its text, so the two must be changed together.
        const int c_fd = 97;
        ASSERT_EQ(c_fd, ::dup2(STDERR_FILENO, c_fd)); // not close-on-exec
        // /proc/self/fd shows the descriptors of the process that looks, so the entry exists in
        // the child only if it was inherited. dup2 leaves the new descriptor open across exec, so
        // it is up to RunProgramAndWait to keep it from the program.
        ASSERT_EQ(L"", Platform::detail::RunProgramAndWait(
                           {"sh", "-c", "test -e /proc/self/fd/97 && echo open > \"$1\" || echo closed > \"$1\"", "sh", out}));
        ::close(c_fd);
        EXPECT_EQ("closed\n", ReadFile(out));
    }

    TEST(PlatformServicesTest, RunProgramAndWaitWithoutArgumentsIsFatal)
    {
        // With an empty list there is no program to name in an error text. It is treated as a
        // broken precondition: the process ends by SIGTERM with the failed condition in its
        // output.
        EXPECT_EXIT(Platform::detail::RunProgramAndWait({}), KilledBySignal(SIGTERM), FatalText("!argv.empty()"));
    }

    struct ServiceCase
    {
        const char* program;
        std::wstring (*run)();
    };

    const ServiceCase c_services[] = {
        {"clear", &Platform::ClearScreen},
        {"reboot", &Platform::ExecReboot},
    };

    // PATH holds nothing but a directory of stand-ins: the real programs are
    // never reached.
    int RunServiceWithStandIn(const ServiceCase& c)
    {
        // Being local to this function, the directory is removed on return, before the caller's
        // _Exit, which would run no destructor. The returned codes are 1 for an error text or a
        // call that did not wait, 2 for a missing marker and 3 for a FIFO that could not be made.
        TempDir dir;
        const std::string program = dir.File(c.program);
        const std::string marker = dir.File("ran");
        const std::string go = dir.File("go");
        if (::mkfifo(go.c_str(), 0600) != 0)
            return 3;
        // PATH will hold no other program, so the script uses only what the shell has built in:
        // read, and ":" with a redirection that creates the empty marker. Its interpreter is given
        // by full path and needs no search.
        std::ofstream(program) << "#!/bin/sh\nread x < \"" << go << "\"\n: > \"" << marker << "\"\n";
        ::chmod(program.c_str(), 0755);
        ::setenv("PATH", dir.Path().c_str(), 1);
        // RunWhileWaited returns a text both for a failed start and for a call that did not wait,
        // so one check covers the two.
        if (!RunWhileWaited(c.run, go).empty())
            return 1;
        // Written before the call returned: the call waited for the program.
        return FileExists(marker) ? 0 : 2;
    }

    int RunServiceWithoutProgram(const ServiceCase& c)
    {
        // Stays empty, so the search through PATH finds nothing and the service has to name its
        // own program in the error.
        TempDir dir;
        ::setenv("PATH", dir.Path().c_str(), 1);
        return c.run() == Utils::Utf8ToWstring("Cannot execute '" + std::string(c.program) + "': No such file or directory")
                   ? 0
                   : 1;
    }

    TEST(PlatformServicesTest, ServicesRunTheirProgramAndReportOneThatCannotStart)
    {
        for (const ServiceCase& c : c_services)
        {
            // Each helper changes PATH with setenv, so each gets a child process of its own;
            // otherwise the changed PATH would reach the next case and the later tests.
            EXPECT_EXIT(std::_Exit(RunServiceWithStandIn(c)), testing::ExitedWithCode(0), "") << c.program;
            EXPECT_EXIT(std::_Exit(RunServiceWithoutProgram(c)), testing::ExitedWithCode(0), "") << c.program;
        }
    }

    // Without PATH the search covers the system directories, sbin included
    // (where "reboot" lives).
    int FindWithoutPath()
    {
        ::unsetenv("PATH");
        struct Case
        {
            const char* name;
            const char* tail; // of the path found
        };
        // One bit per row: 1 for sh and 2 for ldconfig. An exit code of 2 therefore means that
        // only ldconfig was not found, and 3 that both were missed.
        int faults = 0;
        int bit = 1;
        for (const Case& c : {Case{"sh", "bin/sh"}, Case{"ldconfig", "sbin/ldconfig"}})
        {
            const std::string found = Platform::detail::FindInPath(c.name);
            // Only the tail is compared because sh may be found as /bin/sh or as /usr/bin/sh. The
            // slash in front keeps /sbin/sh from passing for bin/sh.
            const std::string tail = std::string("/") + c.tail;
            // The length is tested first: for a shorter or empty result the subtraction would wrap
            // round and compare would throw std::out_of_range.
            if (found.size() < tail.size() || found.compare(found.size() - tail.size(), tail.size(), tail) != 0)
                faults |= bit;
            bit <<= 1;
        }
        return faults;
    }

    TEST(PlatformServicesTest, SearchWithoutPathCoversTheSystemDirectories)
    {
        EXPECT_EXIT(std::_Exit(FindWithoutPath()), testing::ExitedWithCode(0), "");
    }

    // ---- fixed results

    bool g_callbackCalled = false;

    // Handed to services that must not call back; a call would leave the flag true for the check
    // at the end of the test.
    void MarkCalled()
    {
        g_callbackCalled = true;
    }

    void MarkCalledWithText(const std::wstring&)
    {
        g_callbackCalled = true;
    }

    TEST(PlatformServicesTest, NameAndLanguageQueriesGiveFixedTexts)
    {
        // Given a text beforehand so that a write through the pointer shows, even one that only
        // clears it.
        std::wstring error = L"untouched";
        struct WideCase
        {
            const char* what;
            std::wstring actual, expected;
        };
        // The services are called while this array is built, so error can be checked once the loop
        // is done.
        const WideCase wide[] = {
            {"GetComputerName", Platform::GetComputerName(), L"UNIX"},
            {"GetComputerUserName(true)", Platform::GetComputerUserName(true), L"VORoro"},
            {"GetComputerUserName(false)", Platform::GetComputerUserName(false), L"VORoro"},
            {"GetComputerDomain", Platform::GetComputerDomain(), L""},
            {"GetLocaleCountry", Platform::GetLocaleCountry(), L"ENU"},
            {"CheckAppInstalled", Platform::CheckAppInstalled(L"app"), L""},
            {"GetSelectedTextFromForegroundApp", Platform::GetSelectedTextFromForegroundApp(&error), L""},
        };
        for (const WideCase& c : wide)
            EXPECT_EQ(c.expected, c.actual) << c.what;
        EXPECT_EQ(L"untouched", error);

        EXPECT_EQ("", Platform::GetLegacySoftPhoneInstanceId());
        EXPECT_EQ("", Platform::GetHeapState());
        EXPECT_EQ("", Platform::IconExtension());
        EXPECT_EQ(1052, Platform::GetLanguageSystem());
        EXPECT_EQ(1052, Platform::GetLanguageUser());
        EXPECT_EQ(0, Platform::MapQTKeyCodeToNative(0x41));
        EXPECT_EQ(12345ul, Platform::PlatformDataAlign(12345ul));
    }

    TEST(PlatformServicesTest, WindowAndCrashOperationsAnswerFixedAndTouchNothing)
    {
        // Cleared here because the flag belongs to the whole process, not to this test.
        g_callbackCalled = false;
        std::string comment = "untouched";
        // Starts with one element, so that both clearing the list and adding to it would show.
        std::vector<std::string> reports{"kept"};
        struct BoolCase
        {
            const char* what;
            bool actual, expected;
        };
        const BoolCase cases[] = {
            {"IsWindowEnabled", Platform::IsWindowEnabled(7), true},
            {"RegisterDockHandler", Platform::RegisterDockHandler(), true},
            {"SetWindowTopMost", Platform::SetWindowTopMost(7, true), false},
            {"SetForegroundWindow", Platform::SetForegroundWindow(7), false},
            {"LaunchAsUser", Platform::LaunchAsUser(L"/bin/true", &MarkCalled), false},
            {"ShowCrashDialog", Platform::ShowCrashDialog("caption", "text", comment), false},
            {"SendCrashReport", Platform::SendCrashReport(L"report", {L"attachment"}), false},
            {"ShellOpen", Platform::ShellOpen("/tmp"), false},
            {"CheckCrashReports", Platform::CheckCrashReports(reports), false},
            {"DirectXHALExist", Platform::DirectXHALExist(), false},
            {"InsideIrqContext", Platform::InsideIrqContext(), false},
        };
        for (const BoolCase& c : cases)
            EXPECT_EQ(c.expected, c.actual) << c.what;
        EXPECT_EQ("untouched", comment);
        EXPECT_EQ(std::vector<std::string>{"kept"}, reports);

        const Platform::MonitorInfo monitor = Platform::GetPrimaryMonitor();
        EXPECT_EQ(0, monitor.left);
        EXPECT_EQ(0, monitor.top);
        EXPECT_EQ(0, monitor.width);
        EXPECT_EQ(0, monitor.height);

        EXPECT_EQ(nullptr,
                  Platform::CreateGlobalHotkey(Platform::HotKeyDescriptor(), &MarkCalled, &MarkCalledWithText));
        // Comes last, after both LaunchAsUser and CreateGlobalHotkey were given the callbacks.
        EXPECT_FALSE(g_callbackCalled);
    }

    TEST(PlatformServicesTest, LockerAndObserverArePlainObjectsWithFixedAnswers)
    {
        const std::shared_ptr<Platform::LegacySPLockerBase> locker = Platform::CreateLegacySoftPhoneLocker();
        // ASSERT and not EXPECT, because the next line goes through the pointer.
        ASSERT_NE(nullptr, locker);
        EXPECT_EQ(0, locker->Status());

        const std::shared_ptr<Platform::ApplicationObserver> observer = Platform::CreateApplicationObserver();
        ASSERT_NE(nullptr, observer);
        // A value other than 0, so that a filter which declines the event but still writes its
        // result is noticed.
        long result = 5;
        EXPECT_FALSE(observer->InstallNativeEventFilter());
        EXPECT_FALSE(observer->NativeEventFilter("xcb_generic_event_t", nullptr, &result));
        EXPECT_EQ(5, result);
    }

    TEST(PlatformServicesTest, UnimplementedOperationsAreFatal)
    {
        struct Case
        {
            const char* what;
            // Holds the call instead of its result, unlike the tables above: run while the table
            // is built, the first operation would end the test process.
            std::function<void()> call;
        };
        const Case cases[] = {
            {"OpenUrl", [] { Platform::OpenUrl("http://example.invalid", nullptr); }},
            {"ExecuteAssociation", [] { Platform::ExecuteAssociation("/tmp/x.log", L"", nullptr); }},
            {"ExecuteAssociationTrackable", [] { Platform::ExecuteAssociationTrackable("/tmp/x.log", L"", nullptr); }},
            {"GetCurrentProcessThreadCount", [] { Platform::GetCurrentProcessThreadCount(); }},
            {"OpenStdIOFile", [] { Platform::OpenStdIOFile("/tmp/x.log", "r"); }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            // The operation runs and dies in a child process, so the loop can go on to the next
            // row.
            EXPECT_EXIT(c.call(), KilledBySignal(SIGTERM), FatalText("Unimplemented!"));
        }
    }
}
