#pragma once

// The path services of the proxy loader: where the loader's own binary lies,
// where the plug-in is searched and whether the log goes to the ThinOS
// folder. They never throw: the log asks them on its first record, which may
// be written while a failure is being reported.
//
// These names mirror Foundation's; the loader never links Foundation, so
// they stay in files of their own and no program holds both.

#include <string>
#include <vector>

namespace Utils
{
    // The file the loader's code was loaded from: the shared library, or the
    // program when the loader is linked into one. Empty when unknown.
    std::string GetOwnLibraryPath();

    // The path with every symbolic link, "." and ".." resolved; the path
    // unchanged when it cannot be resolved (a missing file, for one).
    std::string PathToCanonical(const std::string& path);

    // Everything before the last "/": "/a/b" gives "/a", "/a" gives "/",
    // a name without "/" gives the empty text.
    std::string GetParentPath(const std::string& path);

    bool PathExists(const std::string& path);

    // ThinOS runs Linux programs under its compatibility root "/compat/linux";
    // the log folder the loader uses there lies under it too, so the root
    // being a directory is taken as the sign.
    bool IsThinOS();

    // The folders to append to the library search path: the loader's own
    // folder, where the plug-in and the libraries it ships with lie. None for
    // an empty folder.
    std::vector<std::string> AdditionalPaths(const std::string& dir);
}
