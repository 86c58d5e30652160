/*
 * Looks up a relative name below an ordered list of roots, in Qt resources or on disk, and returns
 * the first hit. Initialize creates the one process-wide router and Instance hands it out, so
 * Initialize must come first. Every lookup is logged; until SetLog supplies a log, the records
 * gather in a pending list, which SetLog then writes out.
 */
#include "AppUtils/ResourcesRouter.h"

#include <mutex>

#include <QFileInfo>
#include <QString>

#include "ESS/Assert.h"

namespace AppUtils
{
    namespace
    {
        namespace fs = boost::filesystem;

        std::unique_ptr<ResourcesRouter> g_resourceRouterPtr; // guarded by g_resourceRouterMutex
        std::mutex g_resourceRouterMutex;

        QmLogV2::Tag g_tag("Access", QmLogV2::KnownLogLevel::User);

        // Order counts as well as content, because the first root that holds a name wins: {a, b}
        // and {b, a} are different sets of roots.
        bool SameRoots(const std::vector<Utils::Path>& a, const std::vector<Utils::Path>& b)
        {
            if (a.size() != b.size())
                return false;
            for (std::size_t i = 0; i < a.size(); ++i)
            {
                if (a[i].GetPath() != b[i].GetPath())
                    return false;
            }
            return true;
        }

        bool PassesFilter(const Utils::Path& path, ResourcesRouter::PathFilter filter)
        {
            // The filter is tested as a bit mask, so one that combines both kinds lets every path
            // through.
            const unsigned kind = static_cast<unsigned>(path.IsResource() ? ResourcesRouter::PathFilter::Resources
                                                                          : ResourcesRouter::PathFilter::FileSystem);
            return (static_cast<unsigned>(filter) & kind) != 0;
        }

        // Only names that stay below a root are looked up: no absolute name,
        // no step up.
        bool IsNameBelowRoot(const fs::path& name)
        {
            // Qt and Boost are both asked because they differ: for Boost ":/a.png" is a relative
            // name, while Qt takes the leading colon for a resource path and so for an absolute
            // one.
            if (!QFileInfo(Utils::PathToQString(name)).isRelative() || name.has_root_path())
                return false;
            // Whole parts are compared, so "..a/b" passes, while "a/../b" is refused although it
            // would end below the root.
            for (const fs::path& part : name)
            {
                if (part == "..")
                    return false;
            }
            return true;
        }

        // A link inside a file-system root may lead anywhere; what it leads
        // to must still be below the root.
        bool LiesUnderRoot(const Utils::Path& candidate, const Utils::Path& root)
        {
            if (root.IsResource())
                return true;
            const QString canonicalRoot = QFileInfo(Utils::PathToQString(root.GetPath())).canonicalFilePath();
            const QString canonical = QFileInfo(Utils::PathToQString(candidate.GetPath())).canonicalFilePath();
            // canonicalFilePath is empty for something that does not exist, such as the target of
            // a dangling link. An empty root let through here would give the prefix "/", which
            // every absolute path starts with.
            if (canonicalRoot.isEmpty() || canonical.isEmpty())
                return false;
            if (canonical == canonicalRoot)
                return true;
            // The closing slash keeps /data/res2 from passing as a part of /data/res. The root "/"
            // already ends with one and must not get a second.
            const QString prefix = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot
                                                                             : canonicalRoot + QLatin1Char('/');
            return canonical.startsWith(prefix);
        }
    }

    void ResourcesRouter::Initialize(const std::vector<Utils::Path>& roots)
    {
        // The conflict is only noted under the lock and reported after its release, so code run by
        // the halt can still take the mutex. The router's constructor does run under the lock and
        // must not call Initialize or Instance.
        bool conflict = false;
        {
            const std::lock_guard<std::mutex> lock(g_resourceRouterMutex);
            if (!g_resourceRouterPtr)
                g_resourceRouterPtr = std::make_unique<ResourcesRouter>(roots);
            else
                conflict = !SameRoots(g_resourceRouterPtr->m_roots, roots);
        }
        if (conflict)
            ESS_HALT("0 && \"Second initialization of ResourcesRouter with different path set\"");
    }

    ResourcesRouter& ResourcesRouter::Instance()
    {
        // The reference stays usable after the lock is released because Initialize does not
        // replace an existing router.
        ResourcesRouter* router = nullptr;
        {
            const std::lock_guard<std::mutex> lock(g_resourceRouterMutex);
            router = g_resourceRouterPtr.get();
        }
        if (router == nullptr)
            ESS_HALT("g_resourceRouterPtr");
        return *router;
    }

    ResourcesRouter::ResourcesRouter(const std::vector<Utils::Path>& roots) : m_roots(roots)
    {
        std::wstring text = L"ResourcesRouter paths: \n";
        for (const Utils::Path& root : m_roots)
            text += L"   " + Utils::PathToWstring(root.GetPath()) + L"\n";
        // No log is set yet, so this record waits in the pending list.
        Log(text, g_tag);
    }

    ResourcesRouter::~ResourcesRouter() = default;

    Utils::Path ResourcesRouter::GetPath(const fs::path& name, PathFilter filter) const
    {
        Utils::Path result{fs::path()};
        bool found = false;
        // A refused name ends like one that was not found, with an empty path and a warning.
        if (IsNameBelowRoot(name))
        {
            for (const Utils::Path& root : m_roots)
            {
                const Utils::Path candidate(root.GetPath() / name);
                // The filter needs no disk access and comes first; the check that resolves links
                // runs only for a candidate that exists.
                if (PassesFilter(candidate, filter) && QFileInfo::exists(Utils::PathToQString(candidate.GetPath())) &&
                    LiesUnderRoot(candidate, root))
                {
                    result = candidate;
                    found = true;
                    break;
                }
            }
        }

        std::wstring text = L"GetPath \"" + Utils::PathToWstring(name) + L"\"";
        text += found ? L" -> \"" + Utils::PathToWstring(result.GetPath()) + L"\"" : std::wstring(L" NOT FOUND");
        text += L", search filter " + std::to_wstring(static_cast<unsigned>(filter));
        Log(text, found ? g_tag : QmLogV2::g_warning);
        return result;
    }

    void ResourcesRouter::Log(const std::wstring& text, const QmLogV2::Tag& tag) const
    {
        // A pending record keeps the tag's address and not a copy, so a tag passed here must live
        // until SetLog has written the record.
        if (m_log)
            m_log->Output(tag) << text;
        else
            m_pending.push_back(LogRecord{text, &tag});
    }

    void ResourcesRouter::SetLog(std::unique_ptr<QmLogV2::Log> log)
    {
        // A null log drops the current one, and later records gather again. With a real log the
        // pending records go out in the order they came and are then cleared, so that a further
        // log does not repeat them.
        m_log = std::move(log);
        if (!m_log)
            return;
        for (const LogRecord& record : m_pending)
            m_log->Output(*record.tag) << record.text;
        m_pending.clear();
    }
}
