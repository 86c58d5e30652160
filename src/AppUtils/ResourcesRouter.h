#pragma once

// Finds a named resource file along an ordered list of roots, each a folder
// of the file system or of the Qt resource system (":/..."). The application
// set-up creates the process's one router from the configured roots; the
// brand configuration asks it for its file.
//
//     AppUtils::ResourcesRouter::Initialize({Utils::Path(":/brand"), Utils::Path("/opt/app/Resources")});
//     using Router = AppUtils::ResourcesRouter;
//     const Utils::Path brand = Router::Instance().GetPath("brand.ini", Router::PathFilter::Any);
//
// A name is looked up only below the roots: an absolute name or one with a
// ".." component finds nothing, and a file-system candidate counts only when
// it lies under its root once both are canonical (links resolved). A missing
// resource is no error: the empty path and a warning record.
//
// The router traces its work as log records; until SetLog gives it a log
// node it keeps them in memory, in order, and hands them to the node then.
//
// Threads: Initialize and Instance may be called from any thread (they lock).
// GetPath, Log and SetLog take no lock: the router is set up and given its
// log on the start-up thread before other threads use it.
//
// Fatal: Instance before Initialize ("g_resourceRouterPtr"); Initialize again
// with other roots ("0 && \"Second initialization of ResourcesRouter with
// different path set\"").

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "QmLogV2/Log.h"
#include "QmLogV2/Tag.h"
#include "Utils/Files/Path.h"

namespace AppUtils
{
    class ResourcesRouter
    {
    public:
        // Which kinds of result a lookup accepts.
        enum class PathFilter : unsigned
        {
            Resources = 1,  // Qt resource paths (":/...")
            FileSystem = 2, // every other path
            Any = 3,
        };

        // A trace record kept until the router has a log node.
        struct LogRecord
        {
            std::wstring text;
            const QmLogV2::Tag* tag;
        };

        // Creates the process's router; again with equal roots (same paths in
        // the same order) it does nothing.
        static void Initialize(const std::vector<Utils::Path>& roots);
        static ResourcesRouter& Instance();

        explicit ResourcesRouter(const std::vector<Utils::Path>& roots);
        ~ResourcesRouter();

        ResourcesRouter(const ResourcesRouter&) = delete;
        ResourcesRouter& operator=(const ResourcesRouter&) = delete;

        // The first existing name below a root in search order whose kind
        // passes the filter, or the empty path.
        Utils::Path GetPath(const boost::filesystem::path& name, PathFilter filter) const;

        void Log(const std::wstring& text, const QmLogV2::Tag& tag) const;

        // Replaces the log node (null: keep records in memory again) and
        // writes the kept records to a new node, each with its own tag.
        void SetLog(std::unique_ptr<QmLogV2::Log> log);

    private:
        std::unique_ptr<QmLogV2::Log> m_log;
        mutable std::vector<LogRecord> m_pending; // only while m_log is null
        const std::vector<Utils::Path> m_roots;
    };
}
