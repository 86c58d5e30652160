/*
 * Prunes a folder tree down to a file count and a size budget. A run checks its settings, resolves
 * the folder and confirms that it lies below an allowed root, then walks the tree into a multimap
 * keyed by write time and goes through that map from newest to oldest, removing what exceeds
 * either limit. The JSON reader and the overload taking the application paths only prepare input
 * for such a run. The removal counter belongs to the caller of the removing step, so a run cut
 * short by an exception still reports what it removed.
 */
#include "AppUtils/CleanFiles.h"

#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <map>

#include <QString>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <sys/stat.h>

#include "AppUtils/AppPaths.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Tag.h"
#include "Utils/Files/FileSystem.h"
#include "Utils/Formats/JsonNode.h"
#include "Utils/Text/StringConv.h"

namespace fs = boost::filesystem;

namespace AppUtils
{
    namespace
    {
        class TagCleanFiles : public QmLogV2::UserTag
        {
        };

        const TagCleanFiles g_tagCleanFiles;

        const std::uint64_t c_mb = 1024 * 1024;

        // Newest first; equal times keep the order in which they were found.
        using Candidates = std::multimap<std::time_t, fs::path, std::greater<std::time_t>>;

        std::wstring Wide(const fs::path& path)
        {
            return Utils::LocaleStringToUnicode(path.string());
        }

        bool Accepted(const CleanFilesData& data, const QString& name)
        {
            // The skip pattern is tested first and wins: with the mask "log" and the skip pattern
            // "keep", the name keep1.log matches both and is refused. The isEmpty test is needed
            // because indexIn finds an empty pattern at position 0 of any text, so an empty skip
            // pattern would refuse every name.
            if (!data.RxFileSkip.isEmpty() && data.RxFileSkip.indexIn(name) >= 0)
                return false;
            return data.RxFileMask.isEmpty() || data.RxFileMask.indexIn(name) >= 0;
        }

        // The entry's own time: a link's, never what it names.
        bool OwnWriteTime(const fs::path& path, std::time_t& time)
        {
            struct stat st;
            // A failure, for example because the entry vanished after it was listed, leaves time
            // untouched and makes Collect leave the entry out.
            if (::lstat(path.c_str(), &st) != 0)
                return false;
            time = st.st_mtime;
            return true;
        }

        // Only a regular file has a size to count; a size that cannot be read
        // counts nothing.
        std::uint64_t OwnSize(const fs::path& path, const fs::file_status& own)
        {
            // The status passed in is the entry's own, so a link to a large file uses up none of
            // the budget.
            if (!fs::is_regular_file(own))
                return 0;
            boost::system::error_code ec;
            const std::uintmax_t size = fs::file_size(path, ec);
            return ec ? 0 : size;
        }

        // Throws the file-system library's error when a listing cannot be advanced.
        void Collect(const fs::path& dir, const CleanFilesData& data, Candidates& out)
        {
            boost::system::error_code ec;
            // A folder that cannot be opened is passed over, so one unreadable subfolder does not
            // end the walk of its siblings. The increment in the loop takes no error code and
            // throws instead.
            fs::directory_iterator it(dir, ec);
            if (ec)
                return;
            for (; it != fs::directory_iterator(); ++it)
            {
                const fs::path entry = it->path();
                // Own status: a linked directory is never entered.
                if (fs::is_directory(fs::symlink_status(entry, ec)))
                    Collect(entry, data, out);
                // A directory arrives here after its contents and is a candidate under its own
                // name, whether or not the names below it passed. At equal times its contents were
                // inserted first, so they are handled before it.
                if (!Accepted(data, QString::fromStdWString(Wide(entry.filename()))))
                {
                    QmLogV2::RootNode().Add(g_tagCleanFiles, L"Skip file: {}", Wide(entry));
                    continue;
                }
                std::time_t time = 0;
                if (OwnWriteTime(entry, time))
                    out.emplace(time, entry);
            }
        }

        // The folder, canonical, when it lies inside one of the canonical roots.
        boost::optional<fs::path> InsideRoots(const fs::path& dir, const std::vector<fs::path>& roots)
        {
            boost::system::error_code ec;
            const fs::path canonicalDir = fs::canonical(dir, ec);
            if (ec)
                return boost::none;
            for (const fs::path& root : roots)
            {
                // A root that cannot be resolved is skipped and the others still count. An empty
                // list of roots refuses every folder.
                const fs::path canonicalRoot = fs::canonical(root, ec);
                if (!ec && Utils::IsSubpath(canonicalRoot, canonicalDir))
                    return canonicalDir;
            }
            return boost::none;
        }

        // Removes the candidates beyond the count and the budget, counting
        // each removal in removed as it happens.
        void RemoveOld(const CleanFilesData& data, const Candidates& candidates, std::int32_t& removed)
        {
            QmLogV2::Log& log = QmLogV2::RootNode();
            // The cast comes before the multiplication so that the product is formed in 64 bits.
            // In 32 bits, 4096 units of 1,048,576 bytes would wrap to 0.
            const std::uint64_t budget = std::uint64_t(data.MaxFilesSizeMb) * c_mb;
            std::uint64_t total = 0;
            std::uint32_t passed = 0;
            for (const auto& candidate : candidates)
            {
                const fs::path& file = candidate.second;
                boost::system::error_code ec;
                // The status is read again because the entry may have vanished since the walk.
                // Asking for the entry's own status keeps a dangling link from being taken for a
                // missing file.
                const fs::file_status own = fs::symlink_status(file, ec);
                if (ec || !fs::exists(own))
                {
                    log.Add(QmLogV2::g_warning, L"File doesn'e exist: {}", Wide(file));
                    continue;
                }
                // A vanished candidate has been passed over by now and takes no place in the
                // count. The value is the number of present candidates ahead of this one: with
                // RemainFilesCnt 2, four files get 0, 1, 2 and 3, and the last two are removed.
                const std::uint32_t before = passed++;
                if (data.RemainFilesCnt != 0 && before >= data.RemainFilesCnt)
                {
                    log.Add(g_tagCleanFiles, L"Removing by cnt: {}", Wide(file));
                    if (Utils::RemoveFile(file))
                    {
                        ++removed;
                        continue;
                    }
                    log.Add(QmLogV2::g_warning, L"Cannot remove the file by cnt: {}", Wide(file));
                }
                // A file that could not be removed by count also comes here, as it still takes up
                // space, and may be tried once more by size.
                if (data.MaxFilesSizeMb == 0)
                    continue;
                // The total keeps the size of files that are then removed, so once it passes the
                // budget every later candidate is due for removal, however small. With a budget of
                // 10 and sizes 6, 5 and 1 the totals are 6, 11 and 12: the second and third go.
                total += OwnSize(file, own);
                if (total > budget)
                {
                    log.Add(g_tagCleanFiles, L"Removing by size: {}", Wide(file));
                    if (Utils::RemoveFile(file))
                        ++removed;
                    else
                        log.Add(QmLogV2::g_warning, L"Cannot remove the file by size: {}", Wide(file));
                }
            }
        }

        // Clamps instead of wrapping: 4294967296 cast straight to 32 bits would become 0, which
        // means no limit.
        std::uint32_t Saturated(std::uint64_t value)
        {
            return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                     : std::uint32_t(value);
        }

        // A malformed pattern is not refused here; it is stored as it is and turned down by
        // IsValid when CleanFiles runs.
        QRegExp Pattern(const Utils::JsonNode& root, const wchar_t* name)
        {
            const Utils::JsonNode::NodePtr node = root.FindNode(name);
            if (!node)
                return QRegExp();
            return QRegExp(QString::fromStdWString(node->AsString()), Qt::CaseInsensitive);
        }

        std::uint32_t Number(const Utils::JsonNode& root, const wchar_t* name)
        {
            const Utils::JsonNode::NodePtr node = root.FindNode(name);
            return node ? Saturated(node->AsUInt()) : 0;
        }
    }

    bool CleanFilesData::IsValid() const
    {
        const auto valid = [](const QRegExp& rx) { return rx.isEmpty() || rx.isValid(); };
        return !DirPath.empty() && valid(RxFileMask) && valid(RxFileSkip);
    }

    std::wstring CleanFilesData::ToString() const
    {
        // Both limits use 0 for switched off, so the text says so in words; a bare 0 could be read
        // as keeping nothing.
        return L"DirPath: " + Wide(DirPath) + L"\nRemainFilesCnt: " +
               (RemainFilesCnt == 0 ? std::wstring(L"all") : std::to_wstring(RemainFilesCnt)) +
               L"\nMaxFilesSizeMb: " +
               (MaxFilesSizeMb == 0 ? std::wstring(L"no limit") : std::to_wstring(MaxFilesSizeMb)) +
               L"\nRxFileMask: " + RxFileMask.pattern().toStdWString() + L"\nRxFileSkip: " +
               RxFileSkip.pattern().toStdWString();
    }

    boost::optional<CleanFilesData> CleanFilesDataFromJson(const std::wstring& text)
    {
        if (text.empty() || !Utils::JsonNode::IsValidJson(text))
            return boost::none;
        const Utils::JsonNode root(text);
        const Utils::JsonNode::NodePtr path = root.FindNode(L"path");
        if (!path)
        {
            QmLogV2::RootNode().Add(QmLogV2::g_warning, L"There is no path in JSON: {}", text);
            return boost::none;
        }
        CleanFilesData data;
        // One bad member discards the whole object. Keeping the rest would leave the failed limit
        // at its default 0 and so lift it.
        try
        {
            data.DirPath = fs::path(Utils::UnicodeToLocaleString(path->AsString()));
            data.RemainFilesCnt = Number(root, L"max_cnt");
            data.MaxFilesSizeMb = Number(root, L"max_size_mb");
            data.RxFileMask = Pattern(root, L"regexp_mask");
            data.RxFileSkip = Pattern(root, L"regexp_skip");
        }
        catch (const Utils::JsonNode::Error& e)
        {
            QmLogV2::RootNode().Add(QmLogV2::g_warning, L"Bad value in JSON ({}): {}", e.Message(), text);
            return boost::none;
        }
        return data;
    }

    std::int32_t CleanFiles(const CleanFilesData& data, const std::vector<fs::path>& allowedRoots)
    {
        QmLogV2::Log& log = QmLogV2::RootNode();
        log.Add(g_tagCleanFiles, "CleanFiles");
        log.Add(g_tagCleanFiles, L"{}", data.ToString());
        if (!data.IsValid())
        {
            log.Add(QmLogV2::g_warning, "CleanFiles: Invalid data");
            return -1;
        }
        boost::system::error_code ec;
        // Tested before InsideRoots, which also fails for a missing folder, so that the log tells
        // a missing folder from one outside the roots.
        if (!Utils::PathExists(data.DirPath) || !fs::is_directory(data.DirPath, ec))
        {
            log.Add(QmLogV2::g_warning, L"CleanFiles: path doesn't exist or it isn't directory: {}", Wide(data.DirPath));
            return -1;
        }
        const boost::optional<fs::path> dir = InsideRoots(data.DirPath, allowedRoots);
        if (!dir)
        {
            log.Add(QmLogV2::g_warning, L"CleanFiles: path is outside the application folders: {}", Wide(data.DirPath));
            return -1;
        }

        std::int32_t removed = 0;
        try
        {
            Candidates candidates;
            // The whole tree is collected before anything is removed, because the limits apply to
            // all subfolders together, and only the complete map shows which files are newest.
            Collect(*dir, data, candidates);
            RemoveOld(data, candidates, removed);
        }
        catch (const std::exception& e)
        {
            log.Add(QmLogV2::g_warning, L"CleanFiles: stopped: {}", Utils::LocaleStringToUnicode(e.what()));
        }
        return removed;
    }

    std::int32_t CleanFiles(const CleanFilesData& data, const AppPaths& paths)
    {
        std::vector<fs::path> roots;
        try
        {
            roots = {paths.DataPath(), paths.ReportPath()};
        }
        catch (const std::exception&)
        {
            // A mode without folders allows nothing: the run is refused as outside.
        }
        return CleanFiles(data, roots);
    }

    QRegExp MakeLogFileNameRegexp(const std::wstring& logToFile)
    {
        // The log file output's own rule: a last part with a dot names the file.
        const QString path = QString::fromStdWString(logToFile);
        // Without a slash lastIndexOf gives -1 and the whole text is taken. For /logs/app.txt the
        // last part is app.txt and the pattern ^app\.txt_pid\d+$, while /logs/ has an empty last
        // part and gets the folder pattern.
        const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        // The parts "." and ".." contain a dot but name folders. The anchors in both patterns make
        // a match cover the whole name even under indexIn, which Accepted uses.
        if (last.contains(QLatin1Char('.')) && last != QLatin1String(".") && last != QLatin1String(".."))
            return QRegExp(QLatin1Char('^') + QRegExp::escape(last) + QStringLiteral("_pid\\d+$"));
        return QRegExp(QStringLiteral("^log_\\d{6}_\\d{6}_pid\\d+(\\(\\d+\\))?\\.log$"));
    }
}
