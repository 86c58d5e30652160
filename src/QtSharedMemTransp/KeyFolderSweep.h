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
// A name is no proof: a user's own folder may be named like a key folder.
// So a maker marks its folder before anything is made in it (exactly 0700,
// with a file of a fixed name), and a sweeper removes only a marked folder.
// An unmarked one is left, whatever its name.
//
// A sweeper locks a folder before it removes it, and a maker locks its own
// only after mkdtemp has made and it has marked it: in between, a sweeper may
// take a brand-new folder for a dead one. The maker then finds the lock
// refused, or the path no longer the folder it made, and makes another; it
// never keeps a folder it could not hold. One that a sweeper only looked at
// (unmarked yet) is marked all the same, and goes with a later sweep.
//
// Removal, the sweeper's or the maker's own, never follows a link and never
// goes past a mount point or onto another file system: what lies there is
// left, and so is every folder that holds it.
//
// Threads: any.

#include <sys/types.h>

#include <QByteArray>

namespace QtSharedMemTransp
{
    // mkdtemp's template of a key folder's name.
    extern const char c_keyFolderTemplate[];
    // The file a maker puts in its folder first: the folder is one of ours.
    extern const char c_keyFolderMark[];

    // Marks and holds the folder that mkdtemp has just made at path
    // (absolute, system encoding): opened without following links, made
    // exactly 0700 (no set-group-ID bit from the base, nothing taken by the
    // umask), marked, and locked. The descriptor, to keep open as long as the
    // folder is kept; or -1 with err 0 when a sweeper took the folder first
    // (make another, leave this one to it), or -1 with an errno in err when
    // it cannot be marked or held (remove it: unmarked, it is empty).
    int HoldNewKeyFolder(const QByteArray& path, int& err);

    // Removes, whole, the folders in base named as key folders are (the
    // template's X's as letters or digits) that are this user's (not a
    // link), of mode 0700, marked, and that nobody holds: their maker has
    // ended. First the System V objects made at the keys of the key files in
    // them, which nothing could find again: a semaphore at a Qt semaphore key
    // file's key and a segment nobody attaches at a Qt segment key file's
    // key, each only while it is this user's, of the kind made and at that
    // key. Never at the key of a passed-over file: another user's object
    // holds it. A folder whose lock is held is left, and so is this
    // process's own: it holds its folders on descriptors of their own.
    // base: one that IsSafeBase took (KeyFolder.cpp), so that nobody else can
    // rename or replace what is found there.
    void SweepEndedKeyFolders(const QByteArray& base);

    // Removes the folder at path (absolute, system encoding) with what is in
    // it, while it is the folder of that device and inode, on its base's file
    // system only: links are removed, never followed; a mount point, and
    // whatever else is of another mount or device, is left where it is, with
    // the folders that hold it. True when the folder is gone.
    bool RemoveKeyFolder(const QByteArray& path, dev_t dev, ino_t ino);

    namespace detail
    {
        // For tests: called with the path of every key folder made, once its
        // maker has marked it and before it locks it. Null (the default) calls
        // nothing. Set it only while no server is being made.
        using KeyFolderMadeHook = void (*)(const QByteArray& path);
        void SetKeyFolderMadeHook(KeyFolderMadeHook hook);
    }
}
