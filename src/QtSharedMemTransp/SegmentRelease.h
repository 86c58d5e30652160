#pragma once

// Letting a segment go for good. QSharedMemory here is System V IPC: a
// segment's key is a number taken from the inode of a key file in the
// temporary folder.
//
// Qt removes a segment, and its key file, at the detach that leaves nobody
// attached. Another process still attached then (a peer that hangs, or that
// ends later without detaching) would leave both behind for good. Released
// here, the segment is marked for removal, so that it goes with the last
// process attached, however that one ends, and its key file is removed at
// once. A marked segment can no longer be attached by key: release a segment
// only when nobody has to attach to it any more.
//
// The key file's inode stays taken until the segment is gone (the file is
// kept open): a peer's later detach looks the key up again, and Qt removes
// whatever unattached segment it finds under it, such as one that a new key
// file on that inode has just created and not yet attached.
//
// Threads: any.

class QSharedMemory;

namespace QtSharedMemTransp
{
    // mapping: mem's data(). mem ends detached.
    void ReleaseSegment(QSharedMemory& mem, const void* mapping);
}
