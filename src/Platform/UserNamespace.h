#pragma once

// Owners that this process's user namespace does not map. Inside a user
// namespace, stat shows the owner of a file whose user the namespace does
// not map as the overflow uid (/proc/sys/kernel/overflowuid): nobody inside
// is that user, and no capability held inside applies to the file (the
// kernel grants those only over files whose owner is mapped). Sandboxes of
// an ordinary user that map only that user (firejail's "noroot",
// unshare --map-current-user, Flatpak) show the system's folders, "/",
// "/tmp", "/run", so: root's, but not to be told from those of another user
// the namespace leaves out.
//
// Threads: any.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Platform
{
    namespace detail
    {
        // From the text of a uid_map ("inside outside count" lines): true
        // when no line maps its parent's root (0 in its outside range) and
        // none maps a user at the uid overflow (in its inside range). False
        // for text that is not such a map, and for one that maps nobody yet.
        bool MapsNeitherRootNorOverflow(const std::string& uidMap, std::uint32_t overflow);
    }

    // True when uid, a file's owner as this process sees it, is the overflow
    // uid in a user namespace that maps neither its parent's root nor any
    // user at that uid (/proc/self/uid_map): the file is then of a user the
    // namespace leaves out, and nobody inside can be its owner. False outside
    // such a namespace (the initial one maps all), and where /proc cannot
    // tell. Reads both files at each call.
    bool IsUnmappedOwnerWithoutRoot(uid_t uid);
}
