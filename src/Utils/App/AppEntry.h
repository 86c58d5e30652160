#pragma once

// Named application entries: one library or program can carry several
// applications (self-tests, benchmarks, tools), each a function of the
// argument list that returns an exit code.
//
// Declare an entry as a static object:
//     static Utils::AppEntryItem g_entry("MyTool", &MyToolMain, true);
// It joins the process-wide table when deferred initialisation runs (priority
// 0). The framework start calls AppEntryRun, which picks the entry named by
// "/entry <name>" on the command line (only in debug mode) or the default one
// and gives it the remaining arguments. Help and error texts go to standard
// output; "entry_help" lists the table.
//
// Threads: no lock. Entries are added during deferred initialisation and run
// afterwards, both on the start-up thread.
//
// Fatal: two entries with one name ("Duplicate AppEntry item: " + name);
// AppEntryRun before Utils::ExeName::Init; an exception escaping an entry
// (through ESS::HaltOnUnexpected, place "Utils::AppEntry::Run").

#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>

#include "Utils/App/ArgStringList.h"

namespace Utils
{
    constexpr const char* c_entrySwitch = "/entry";

    class AppEntryItem : boost::noncopyable
    {
    public:
        // Gets the arguments after the program path (and after "/entry <name>").
        using RunFn = boost::function<int(const ArgStringList&)>;

        // keepConsole false lets a run outside debug mode hide the console window.
        AppEntryItem(const std::string& name, const RunFn& fn, bool keepConsole);
    };

    // The entry's exit code, or -1 when no entry has the chosen name (the
    // table is then listed on standard output). An empty name means "entry_help".
    int AppEntryRun(const std::string& defaultName, bool debugMode);
}
