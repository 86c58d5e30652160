/*
 * Keeps a table of named application functions and runs one of them. Static AppEntryItem objects
 * queue AddItem calls with DelayInitHost, so g_appEntry stays empty until DoInit has run; only
 * then can AppEntryRun find an entry. AppEntryRun takes the name and arguments from the command
 * line kept by ExeName and passes them to AppEntry::Run, which looks the name up, calls the
 * function under OsTryCatch and returns its exit code.
 */
#include "Utils/App/AppEntry.h"

#include <iostream>
#include <map>
#include <memory>

#include <boost/bind/bind.hpp>
#include <boost/format.hpp>

#include "ESS/Assert.h"
#include "ESS/ExceptionHooks.h"
#include "Platform/OsTryCatch.h"
#include "Platform/PlatformServices.h"
#include "Utils/App/DelayInit.h"
#include "Utils/App/ExceptionInfo.h"
#include "Utils/App/ExeName.h"
#include "Utils/Threads/Executor.h"

namespace Utils
{
    namespace
    {
        const char* const c_helpItem = "entry_help";

        class AppEntry : boost::noncopyable
        {
        public:
            void AddItem(const std::string& name, const AppEntryItem::RunFn& fn, bool keepConsole)
            {
                // Tested first because emplace would silently keep the earlier entry and drop the
                // new one.
                if (m_items.count(name) != 0)
                    ESS_HALT("Duplicate AppEntry item: " + name);
                m_items.emplace(name, Item{fn, keepConsole});
            }

            int Run(const std::string& name, const ArgStringList& args, bool debugMode);

            int ListHelp()
            {
                Log((boost::format("Use: application.exe %1% <item name> [item params]") % c_entrySwitch).str());
                LogAllItems();
                return 0;
            }

        private:
            struct Item
            {
                AppEntryItem::RunFn fn;
                bool keepConsole;
            };

            // Runs the entry's function inside guarded execution.
            class Call
            {
            public:
                // Only references are kept: the function lives in the table and the arguments in
                // the caller, and both outlast the call made in Run.
                Call(const AppEntryItem::RunFn& fn, const ArgStringList& args) : m_fn(fn), m_args(args) {}
                void operator()() { m_result = m_fn(m_args); }
                int Result() const { return m_result; }

            private:
                const AppEntryItem::RunFn& m_fn;
                const ArgStringList& m_args;
                int m_result = 0;
            };

            static void Log(const std::string& text)
            {
                std::cout << text << std::endl;
            }

            void LogAllItems()
            {
                Log("");
                Log("Registered items:");
                for (const auto& item : m_items)
                    Log("    " + item.first);
            }

            // No lock: filled during deferred initialisation, read afterwards,
            // both on the start-up thread.
            std::map<std::string, Item> m_items;
        };

        int AppEntry::Run(const std::string& name, const ArgStringList& args, bool debugMode)
        {
            const auto found = m_items.find(name);
            if (found == m_items.end())
            {
                Log("AppEntry: can't found item " + name);
                LogAllItems();
                return -1;
            }

            const Item& item = found->second;
            if (!debugMode && !item.keepConsole)
                Platform::HideConsolWindow();

            Call call(item.fn, args);
            ExecuterWrapper<Call> executor(call);
            const std::unique_ptr<ExceptionInfo> info = Platform::OsTryCatch(executor, Platform::otcUnlessMaxDiagnostic);
            // A non-null info means an exception escaped the entry, so there is no exit code to
            // return.
            if (info)
                ESS::HaltOnUnexpected(*info, L"Utils::AppEntry::Run");
            return call.Result();
        }

        AppEntry g_appEntry;

        // boost::bind drops the argument list that RunFn passes, which lets ListHelp take no
        // parameters.
        const AppEntryItem g_helpItem(c_helpItem, boost::bind(&AppEntry::ListHelp, &g_appEntry), true);
    }

    AppEntryItem::AppEntryItem(const std::string& name, const RunFn& fn, bool keepConsole)
    {
        // Binds copies of name, fn and keepConsole but only the address of g_appEntry, so an entry
        // in another source file may be constructed before the table is.
        DelayInitHost::Inst().Register(boost::bind(&AppEntry::AddItem, &g_appEntry, name, fn, keepConsole), 0);
    }

    int AppEntryRun(const std::string& defaultName, bool debugMode)
    {
        const ExeName::CmdLine& cmdLine = ExeName::Instance().Main();
        ArgStringList args(cmdLine.argc, cmdLine.argv);
        args.pop_front(); // the program path

        std::string name = defaultName;
        // Two elements are needed, the switch and a name: "/entry MyTool a" in debug mode runs
        // MyTool with only "a". Outside debug mode nothing is removed, and the default entry gets
        // all three.
        if (debugMode && args.size() >= 2 && args.front() == c_entrySwitch)
        {
            name = args[1];
            args.pop_front();
            args.pop_front();
        }
        // Comes after the switch is handled, so an empty name given there also leads to the help
        // entry.
        if (name.empty())
            name = c_helpItem;

        return g_appEntry.Run(name, args, debugMode);
    }
}
