/*
 * Checks how Utils::AppEntryRun picks a registered entry from the arguments, the default name and
 * the debug flag, and what it prints and returns. The program name and the deferred initialization
 * are state of the whole process, so each run takes place in a child made by EXPECT_EXIT. RunEntry
 * sets that state up in order, captures std::cout and returns an Outcome. CheckInChild compares it
 * with the case and passes the verdict to the parent as the exit code, with details on stderr.
 */
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/App/AppEntry.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExeName.h"
#include "Support/FatalText.h"

namespace
{
    using Texts = std::vector<std::string>;

    // Stands in argv[0] as the program name; on Linux it resolves to the running binary. It is not
    // among the arguments an entry receives.
    const char* const c_self = "/proc/self/exe";
    const char* const c_helpHead = "Use: application.exe /entry <item name> [item params]";

    // Filled only by RecordArgs, so it stays empty when another entry ran or none did. A run of
    // RecordArgs without arguments leaves it empty too; the result 5 tells the two apart.
    Texts g_seen;

    int RecordArgs(const Utils::ArgStringList& args)
    {
        g_seen.assign(args.begin(), args.end());
        // Differs from 0, the result of the help entry, and from -1, the result for an unknown
        // name.
        return 5;
    }

    int Throw(const Utils::ArgStringList&)
    {
        throw std::runtime_error("entry failed");
    }

    // Registered while the test binary loads, as the library's entries are.
    const Utils::AppEntryItem g_recordEntry("TestRecordArgs", &RecordArgs, true);
    const Utils::AppEntryItem g_throwEntry("TestThrow", &Throw, false);

    struct Outcome
    {
        int code;
        std::string out;
        Texts seen;
    };

    // ExeName and the deferred run are once per process: call only in a child.
    Outcome RunEntry(const Texts& args, const std::string& defaultName, bool debugMode, bool deferredInit = true)
    {
        // Owns the text that argv points into, so it must be complete before the pointers are
        // taken and must not change after.
        Texts all{c_self};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        // As for main, a null pointer ends the array and is not part of the count.
        argv.push_back(nullptr);
        Utils::ExeName::Init(static_cast<int>(all.size()), argv.data(), "{", "}");
        if (deferredInit)
            Utils::DelayInitHost::Inst().DoInit();

        std::ostringstream out;
        // Put back below before out is destroyed, since std::cout would otherwise keep a pointer
        // to a dead buffer.
        std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
        const int code = Utils::AppEntryRun(defaultName, debugMode);
        std::cout.rdbuf(saved);
        return Outcome{code, out.str(), g_seen};
    }

    // The quotes make empty arguments visible: an empty one shows as '' instead of vanishing.
    std::string Join(const Texts& texts)
    {
        std::string s = "[";
        for (const std::string& t : texts)
            s += "'" + t + "' ";
        return s + "]";
    }

    // Empty when out is head, an empty line, "Registered items:" and then the
    // entries in ascending byte order, among them those of this file. The
    // table also holds whatever else the test binary registers.
    std::string ListingError(const std::string& out, const std::string& head)
    {
        const std::string prefix = head + "\n\nRegistered items:\n";
        if (out.compare(0, prefix.size(), prefix) != 0)
            return "listing does not start with the expected lines";
        std::istringstream rest(out.substr(prefix.size()));
        Texts names;
        for (std::string line; std::getline(rest, line);)
        {
            if (line.compare(0, 4, "    ") != 0)
                return "item line without four blanks: '" + line + "'";
            names.push_back(line.substr(4));
        }
        // The strict comparison also refuses a name that is listed twice.
        for (std::size_t i = 1; i < names.size(); ++i)
            if (!(names[i - 1] < names[i]))
                return "items out of order: " + Join(names);
        // entry_help is not registered in this file but has to be in the listing as well.
        for (const char* mine : {"TestRecordArgs", "TestThrow", "entry_help"})
            if (std::find(names.begin(), names.end(), mine) == names.end())
                return std::string("missing item ") + mine;
        return std::string();
    }

    struct RunCase
    {
        const char* what;
        Texts args;
        std::string defaultName;
        bool debugMode;
        int code;
        Texts seen;           // what TestRecordArgs received
        const char* listHead; // null: nothing printed
    };

    // Must end the process itself, as EXPECT_EXIT fails when its statement returns. All
    // differences are gathered first, so one failure shows the result, the arguments and the
    // output together.
    [[noreturn]] void CheckInChild(const RunCase& c)
    {
        const Outcome o = RunEntry(c.args, c.defaultName, c.debugMode);
        std::string error;
        if (o.code != c.code)
            error += "result " + std::to_string(o.code) + "; ";
        if (o.seen != c.seen)
            error += "arguments " + Join(o.seen) + "; ";
        if (c.listHead == nullptr ? !o.out.empty() : !ListingError(o.out, c.listHead).empty())
            error += "output:\n" + o.out + "\n" + (c.listHead ? ListingError(o.out, c.listHead) : std::string());
        if (!error.empty())
            std::cerr << error << std::endl;
        // _Exit runs no static destructors or exit handlers in the child. It need not flush
        // streams either, so the error text is flushed by std::endl before it.
        std::_Exit(error.empty() ? 0 : 1);
    }

    TEST(AppEntryRunTest, ChoosesTheEntryAndPassesTheRemainingArguments)
    {
        // The cases keep only its c_str(), so it has to live as long as they do.
        const std::string unknownApp = "AppEntry: can't found item app";
        // In debug mode "/entry TestRecordArgs a b" uses up the first two arguments and the entry
        // gets a and b. Outside debug mode, or with no name after it, the switch is an ordinary
        // argument and goes to the default entry.
        const RunCase cases[] = {
            {"switch in debug mode", {"/entry", "TestRecordArgs", "a", "b"}, "app", true, 5, {"a", "b"}, nullptr},
            {"switch outside debug mode is an argument",
             {"/entry", "entry_help"}, "TestRecordArgs", false, 5, {"/entry", "entry_help"}, nullptr},
            {"switch without a name is ignored", {"/entry"}, "TestRecordArgs", true, 5, {"/entry"}, nullptr},
            {"no arguments", {}, "TestRecordArgs", false, 5, {}, nullptr},
            {"switch is case-sensitive", {"/Entry", "TestRecordArgs"}, "app", true, -1, {}, unknownApp.c_str()},
            {"help by switch", {"/entry", "entry_help", "x"}, "app", true, 0, {}, c_helpHead},
            {"help by empty default", {}, "", false, 0, {}, c_helpHead},
            {"unknown default", {"x"}, "app", false, -1, {}, unknownApp.c_str()},
            {"name compared exactly", {"/entry", "testrecordargs"}, "app", true, -1, {},
             "AppEntry: can't found item testrecordargs"},
        };
        for (const RunCase& c : cases)
        {
            SCOPED_TRACE(c.what);
            // The empty pattern matches any stderr text, so the exit code alone decides.
            EXPECT_EXIT(CheckInChild(c), testing::ExitedWithCode(0), "");
        }
    }

    TEST(AppEntryRunTest, BeforeDeferredInitTheTableIsEmpty)
    {
        // The items register while the binary loads, yet reach the table only in the deferred run.
        // Skipping it leaves even TestRecordArgs unknown and the list empty.
        EXPECT_EXIT(
            {
                const Outcome o = RunEntry({}, "TestRecordArgs", true, false);
                const bool ok =
                    o.code == -1 && o.out == "AppEntry: can't found item TestRecordArgs\n\nRegistered items:\n";
                std::_Exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }

    TEST(AppEntryDeathTest, ExceptionFromAnEntryHalts)
    {
        // The exception does not come back to RunEntry: the process ends by SIGTERM, with the
        // location and the exception's text on stderr.
        EXPECT_EXIT(RunEntry({"/entry", "TestThrow"}, "app", true), testing::KilledBySignal(SIGTERM),
                    "Halt on unexpected exception at location Utils::AppEntry::Run\n.*entry failed");
    }

    TEST(AppEntryDeathTest, DuplicateNameIsFatalWhenTheTableIsFilled)
    {
        // The second item is made in the child alone, so the parent's registrations keep unique
        // names for the other tests.
        EXPECT_EXIT(
            {
                const Utils::AppEntryItem again("TestRecordArgs", &RecordArgs, true);
                Utils::DelayInitHost::Inst().DoInit();
            },
            testing::KilledBySignal(SIGTERM), FatalMessage("Duplicate AppEntry item: TestRecordArgs"));
    }
}
