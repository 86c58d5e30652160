#pragma once

// Making a System V object at the key of a key file (KeyFolder.h) only where
// nobody holds that key. The key of a file is made of the low bits of its
// inode and device alone (ftok), and where inode numbers come in order (a
// tmpfs) another user can hold the keys of the next files ahead of us, with
// objects we may not even be allowed to use. So the key is looked up first,
// and a key file whose key is held, or taken between the look-up and the
// create, is passed over for a new one (KeyFile::Renew), within the system's
// slots for such objects: with that many others held by somebody else, one
// new key is free, and no slot would be left for ours anyway.
//
// Threads: any; the key file's owner's thread for the calls that take it.

#include <sys/shm.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace QtSharedMemTransp
{
    class KeyFile;

    enum class IpcKind
    {
        Segment,
        Semaphore,
    };

    enum class MakeResult
    {
        Made,
        KeyTaken, // another object has the key: a new key file is tried
        Failed,   // why filled
    };
    using MakeAtKeyFn = std::function<MakeResult(key_t key, std::wstring& why)>;

    // Calls make with the key of file once nothing of kind holds the key,
    // whoever's (the look-up asks for no access, so another user's object is
    // found too), and again with the key of a new file in its place whenever
    // it is held or make finds it taken, for at most as many key files as
    // the system has slots for objects of kind (/proc/sys/kernel/shmmni; the
    // fourth field of /proc/sys/kernel/sem), never more than the 65536 keys
    // of a device (also where the slots cannot be read). False with why
    // filled when make fails, a key file cannot be replaced, or every key
    // tried was held.
    bool MakeAtFreeKey(KeyFile& file, IpcKind kind, const MakeAtKeyFn& make, std::wstring& why);

    // Removes the segment at key, by its id, while it is this user's (its
    // owner and creator), at that key, attached by nobody, and madeAs holds of
    // it; anything else at key is left.
    void RemoveUnattachedSegment(key_t key, const std::function<bool(const shmid_ds&)>& madeAs);

    // After a create at key failed: removes the segment it made there, by
    // its id, while it is still the one made (this user's, made by this
    // process, at key, of size bytes, attached by nobody). Qt's create maps
    // the segment it made and leaves it behind where the mapping is refused
    // (no address space left): one more for each try, for good. Anything
    // else at key is left.
    void RemoveUnmappedSegment(key_t key, std::size_t size);
}
