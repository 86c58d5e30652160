/*
 * Records a process's command line and finds the full path of its executable. An ExeName object
 * splits the arguments twice, once into an untouched set and once at whichever separator applies,
 * and its CmdLine values point into those two splitters. It then turns argv[0] into an existing
 * path through a chain of fallbacks. Init stores one such object behind a file-wide pointer that
 * Instance hands out, so Init has to come first. Text is wide while the path is being resolved and
 * is stored in the locale's encoding.
 */
#include "Utils/App/ExeName.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Platform/ExePath.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringUtils.h"

namespace Utils
{
    namespace
    {
        namespace fs = std::filesystem;

        // Set once by Init on the start-up thread before other threads exist;
        // only read afterwards, so no lock.
        const ExeName* g_pExeName = 0;

        // std::filesystem converts wide text through the "C" locale here and
        // rejects every non-ASCII character; paths travel in the process
        // locale's encoding instead.
        fs::path ToFsPath(const std::wstring& text)
        {
            return fs::path(UnicodeToLocaleString(text));
        }

        std::wstring FromFsPath(const fs::path& path)
        {
            return LocaleStringToUnicode(path.native());
        }

        // An entry that cannot be examined counts as missing.
        bool Exists(const std::wstring& path)
        {
            std::error_code ec;
            // The error_code overload reports a failed lookup as false instead of throwing, so
            // callers can simply try the next candidate.
            return !path.empty() && fs::exists(ToFsPath(path), ec);
        }

        // Tries argv0 as it stands if absolute, then the platform's answer, then the current
        // directory, and last the patched path. Each later step runs only when the one before gave
        // nothing usable.
        std::wstring ExecutablePath(const char* argv0)
        {
            const std::wstring w = LocaleStringToUnicode(argv0);

            std::wstring p;
            // A relative argv0 is not taken here even if it exists, because the result has to be a
            // full path.
            if (ToFsPath(w).has_root_directory() && Exists(w))
                p = w;
            else
                p = Platform::OwnExeName(w);

            if (p.empty())
            {
                fs::path path = ToFsPath(TrimStr(w));
                if (!path.has_root_directory())
                    path = fs::current_path() / path;
                p = FromFsPath(fs::canonical(path)); // throws for a missing file
            }

            // A path from OwnExeName has not been checked for existence until this point.
            if (!Exists(p))
            {
                p = Platform::PatchExecutivePath(argv0);
                if (!Exists(p))
                    ESS_HALT(fmt::format("ExeName, patched path doesn't exist path: {}, arg: {}",
                                         UnicodeToLocaleString(p), argv0));
            }
            return p;
        }

        std::wstring CmdLineInfo(const wchar_t* label, const ExeName::CmdLine& cmdLine)
        {
            std::wstring text = label;
            text += L"[" + std::to_wstring(cmdLine.argc) + L"]: ";
            for (int i = 0; i < cmdLine.argc; ++i)
            {
                text += LocaleStringToUnicode(cmdLine.argv[i]);
                text += L' ';
            }
            text += L'\n';
            return text;
        }
    }

    CmdLineSplitter::CmdLineSplitter(int argc, char** argv, std::string separator)
    {
        ESS_ASSERT(argc >= 1);

        // Both sides start with the program name so that each is a complete argv: "app a { b"
        // split at "{" gives "app a" and "app b".
        m_left.push_back(argv[0]);
        m_right.push_back(argv[0]);

        bool leftSide = true;
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            if (arg == separator)
            {
                // A second separator arrives with leftSide already false and is fatal.
                ESS_ASSERT(leftSide);
                leftSide = false;
                continue;
            }
            (leftSide ? m_left : m_right).push_back(arg);
        }

        // The pointer arrays are built only after both lists are complete, since a growing vector
        // moves its strings and would leave earlier pointers dangling.
        MakeArr(m_left, m_leftArgv);
        MakeArr(m_right, m_rightArgv);
    }

    void CmdLineSplitter::MakeArr(const std::vector<std::string>& src, std::vector<char*>& dst)
    {
        dst.clear();
        dst.reserve(src.size() + 1);
        // argv is char** by convention; nobody writes through these pointers.
        for (const std::string& s : src)
            dst.push_back(const_cast<char*>(s.c_str()));
        dst.push_back(nullptr);
    }

    void ExeName::Init(int argc, char** argv, const std::string& splitBefore, const std::string& splitAfter)
    {
        ESS_ASSERT(g_pExeName == 0);
        g_pExeName = new ExeName(argc, argv, splitBefore, splitAfter);
    }

    const ExeName& ExeName::Instance()
    {
        ESS_ASSERT(g_pExeName != 0);
        return *g_pExeName;
    }

    ExeName::ExeName(int argc, char** argv, const std::string& splitBefore, const std::string& splitAfter)
        : m_main(), m_splitOff(), m_raw(), m_rawSplitter(argc, argv, CmdLineSplitter::c_rawSplitValue)
    {
        // m_raw is declared before m_rawSplitter and so initialized earlier; its real value can
        // only be set here, once the splitter exists.
        m_raw = CmdLine{static_cast<int>(m_rawSplitter.Left().size()), m_rawSplitter.LeftArgv()};

        const std::vector<std::string>& all = m_rawSplitter.Left();
        // splitAfter takes precedence: "app a } b c" gives the main set "app b c" and the
        // split-off set "app a". A splitBefore argument is then kept like any other.
        if (std::find(all.begin(), all.end(), splitAfter) != all.end())
        {
            m_splitter = std::make_unique<CmdLineSplitter>(argc, argv, splitAfter);
            m_main = CmdLine{static_cast<int>(m_splitter->Right().size()), m_splitter->RightArgv()};
            m_splitOff = CmdLine{static_cast<int>(m_splitter->Left().size()), m_splitter->LeftArgv()};
        }
        else
        {
            // With neither separator present the main set holds everything and the split-off set
            // is just argv[0], with argc 1.
            m_splitter = std::make_unique<CmdLineSplitter>(argc, argv, splitBefore);
            m_main = CmdLine{static_cast<int>(m_splitter->Left().size()), m_splitter->LeftArgv()};
            m_splitOff = CmdLine{static_cast<int>(m_splitter->Right().size()), m_splitter->RightArgv()};
        }

        const std::wstring path = ExecutablePath(argv[0]);
        m_exeName = ToFsPath(path).native();
        m_exeNameRaw = UnicodeToLocaleString(FromFsPath(fs::path(m_exeName)));
        ESS_ASSERT(!m_exeName.empty() && !m_exeNameRaw.empty());
    }

    std::wstring ExeName::Info() const
    {
        return CmdLineInfo(L"    main", m_main) + CmdLineInfo(L"splitted", m_splitOff) + L"Binary: " +
               FromFsPath(fs::path(m_exeName)) + L"\n";
    }
}
