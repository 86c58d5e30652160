#pragma once

// Which key folders (KeyFolder.h) a live process still keeps, and the removal
// of those whose maker has ended. A maker killed outright never lets its
// folder go: the folder would stay in its base for good, with what the
// processes given it as their TMPDIR left there. So a maker holds an
// exclusive flock on a descriptor of its folder for as long as it keeps the
// folder, and the kernel drops the lock with the process however it ends.
// The descriptor is close-on-exec: a child that outlives its maker (a media
// bridge) does not keep the folder (the detached start closes all but 0-2
// anyway).
//
// A sweeper locks a folder before it removes it, and a maker locks its own
// only after mkdtemp has made it: in between, a sweeper may take a brand-new
// folder for a dead one. The maker then finds the lock refused, or the path
// no longer the folder it made, and makes another; it never keeps a folder
// it could not hold.
//
// Threads: any.

#include <QByteArray>

namespace QtSharedMemTransp
{
    // mkdtemp's template of a key folder's name.
    extern const char c_keyFolderTemplate[];

    // Holds the folder that mkdtemp has just made at path (absolute, system
    // encoding): opened without following links and locked. The descriptor,
    // to keep open as long as the folder is kept; or -1 with err 0 when a
    // sweeper took the folder first (make another, leave this one to it), or
    // -1 with an errno in err when it cannot be held (remove it).
    int HoldNewKeyFolder(const QByteArray& path, int& err);

    // Removes, whole, the folders in base named as key folders are (the
    // template's X's as letters or digits) that are this user's (not a
    // link) and that nobody holds: their maker has ended. Links in them are
    // removed, never followed. A folder whose lock is held is left, and so is
    // this process's own: it holds its folders on descriptors of their own.
    // base: one that IsSafeBase took (KeyFolder.cpp), so that nobody else can
    // rename or replace what is found there.
    void SweepEndedKeyFolders(const QByteArray& base);

    namespace detail
    {
        // For tests: called with the path of every key folder made, once its
        // maker has opened it and before it locks it. Null (the default) calls
        // nothing. Set it only while no server is being made.
        using KeyFolderMadeHook = void (*)(const QByteArray& path);
        void SetKeyFolderMadeHook(KeyFolderMadeHook hook);
    }
}
