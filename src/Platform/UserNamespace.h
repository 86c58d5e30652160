#pragma once

// Owners that this process's user namespace does not map. Inside a user
// namespace, stat shows the owner of a file whose user the namespace does
// not map as the overflow uid (/proc/sys/kernel/overflowuid): nobody inside
// is that user, and no capability held inside applies to the file (the
// kernel grants those only over files whose owner is mapped). Sandboxes of
// an ordinary user that map only that user (firejail's "noroot",
// unshare --map-current-user, Flatpak) show the system's folders, "/",
// "/tmp", "/run", so: root's, but not to be told from those of another user
// the namespace leaves out. Some nest a second namespace in the first
// (bwrap --dev): its uid_map maps its parent's root, which is that same
// ordinary user, so the map alone cannot tell whether the system's root is
// mapped.
//
// Threads: any.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Platform
{
    namespace detail
    {
        // From the text of a uid_map ("inside outside count" lines) and the
        // owner that a file of the system's root shows as in that namespace:
        // true when root shows as the uid overflow and no line maps a user
        // at overflow (in its inside range), whose files would show the
        // same. False for text that is not such a map, and for one that maps
        // nobody yet.
        bool LeavesOutRootAndOverflow(const std::string& uidMap, std::uint32_t rootShownAs, std::uint32_t overflow);
    }

    // True when uid, a file's owner as this process sees it, is the overflow
    // uid in a user namespace that maps neither the system's root, however
    // many namespaces lie between, nor any user at that uid
    // (/proc/self/uid_map): the file is then of a user the namespace leaves
    // out, and nobody inside can be its owner. The owner of
    // /proc/sys/kernel/overflowuid, a file of the system's root, tells
    // whether that root is mapped. False outside such a namespace (the
    // initial one maps all), where /proc cannot tell, and where anything but
    // procfs's own file is at that name (one mounted over it tells nothing).
    // Reads the files at each call.
    bool IsUnmappedOwnerWithoutRoot(uid_t uid);
}
