#pragma once

// The running executable's full path and its command line, recorded once per
// process by the framework start-up.
//
// The command line may carry two argument sets: a separator argument splits it
// into the set the program works with (main) and a split-off set. Both sets
// begin with argv[0]; the separator belongs to neither. The framework passes
// "{" and "}": with "}" present the arguments after it are the main set,
// otherwise those before "{" are, and what follows "{" is split off.
//
// Ownership: a CmdLine points into the splitters of the ExeName (or of the
// CmdLineSplitter) that made it and is valid as long as that object lives.
// The process-wide record is created by Init and never destroyed.
//
// Threads: Init runs once on the start-up thread before other threads exist;
// afterwards the record is only read, from any thread, without a lock.
//
// Fatal: a second Init ("g_pExeName == 0"), Instance before Init
// ("g_pExeName != 0"), an argc below 1 ("argc >= 1"), a second separator
// ("leftSide"), an executable path that cannot be found. An argv[0] that is
// neither an existing absolute path nor resolvable against the current
// directory throws std::filesystem::filesystem_error out of the constructor.

#include <memory>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>

namespace Utils
{
    // Arguments split at the first separator argument into a left and a right
    // side. Not copyable: the argv arrays point into the object's own texts.
    class CmdLineSplitter : boost::noncopyable
    {
    public:
        // Never occurs in a command line: a splitter built with it keeps every
        // argument on the left.
        static constexpr const char* c_rawSplitValue = "NeverFindThisString...";

        CmdLineSplitter(int argc, char** argv, std::string separator);

        // dst = a pointer to each text of src, then one null pointer.
        static void MakeArr(const std::vector<std::string>& src, std::vector<char*>& dst);

        const std::vector<std::string>& Left() const { return m_left; }
        const std::vector<std::string>& Right() const { return m_right; }
        // Null-terminated, Left().size() / Right().size() entries before the null.
        char** LeftArgv() { return m_leftArgv.data(); }
        char** RightArgv() { return m_rightArgv.data(); }

    private:
        std::vector<std::string> m_left;
        std::vector<std::string> m_right;
        std::vector<char*> m_leftArgv;
        std::vector<char*> m_rightArgv;
    };

    class ExeName : boost::noncopyable
    {
    public:
        // Shaped like main()'s arguments: argv[argc] is a null pointer.
        struct CmdLine
        {
            int argc;
            char** argv;
        };

        // Creates the process-wide record.
        static void Init(int argc, char** argv, const std::string& splitBefore, const std::string& splitAfter);
        static const ExeName& Instance();

        // The process uses Init and Instance; a separate object gives the same
        // parsing and path resolution without touching the process-wide record.
        ExeName(int argc, char** argv, const std::string& splitBefore, const std::string& splitAfter);

        const CmdLine& Main() const { return m_main; }
        const CmdLine& SplitOff() const { return m_splitOff; }
        // Every argument, unchanged.
        const CmdLine& Raw() const { return m_raw; }

        // The executable's full path in the process locale's encoding.
        const std::string& GetExeName() const { return m_exeName; }
        const std::string& GetExeNameRaw() const { return m_exeNameRaw; }

        // Three lines for the start-up log: main set, split-off set, path.
        std::wstring Info() const;

    private:
        CmdLine m_main;
        CmdLine m_splitOff;
        CmdLine m_raw;
        CmdLineSplitter m_rawSplitter;
        std::unique_ptr<CmdLineSplitter> m_splitter;
        std::string m_exeName;
        std::string m_exeNameRaw;
    };
}
