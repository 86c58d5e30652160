#pragma once

// Letting a segment go. QSharedMemory here is System V IPC: a segment's key
// is a number taken from the inode of a key file in the temporary folder,
// whose name anyone can work out. Qt takes whatever is already at that path
// as the key file (a file of another user, a FIFO, a link), and its own
// detach looks the key number up again and removes an unattached segment it
// finds there, and the key file's path, whatever either now is.
//
// Released (the link is over), the segment is marked for removal, so that it
// goes with the last process attached, however that one ends (a peer that
// hangs and is killed later never detaches), and its key file is removed at
// once. A marked segment can no longer be attached by key: release a segment
// only when nobody has to attach to it any more. Let go as an orphan, a
// segment is removed only when nobody else holds it any more (as Qt's detach
// would, for a server's segment left behind by its crash); let go as it is,
// nothing is removed.
//
// Nothing that is not this side's own is touched, and nothing blocks:
// - the segment is the one mapped here, its id read from this process's own
//   mapping, never looked up by key (once a peer has marked it, its key
//   number is free for another program's segment), and it is removed only
//   when this user owns it;
// - the key file is opened without following links and without blocking,
//   and removed only when it is this user's regular file of one link and the
//   very file (device and inode) the key was made from when the segment was
//   created or attached; anything else at its path is left, with one warning.
// Qt's detach is never reached: the mapping is replaced by an inaccessible
// reservation of its range, on which the QSharedMemory's own detach finds
// nothing to detach. The reservation goes with the SegmentHold, which must
// therefore outlive the QSharedMemory object (a segment mapped meanwhile at
// the freed range would be detached by it).
//
// The removed key file's inode stays taken until the segment is gone (the
// file is kept open): a peer that lets go through Qt's detach looks the key
// up again, and would remove a segment that a new key file on that inode had
// just created and not yet attached.
//
// Threads: a SegmentHold is used on one thread at a time.

#include <sys/types.h>

#include <cstddef>

#include <string>

#include <boost/optional.hpp>

#include <QByteArray>

class QSharedMemory;

namespace QtSharedMemTransp
{
    class SegmentHold
    {
    public:
        enum class LetGoAs
        {
            Released, // the link is over
            Orphan,   // removed when nobody else holds it
            Found,    // left as it is
        };

        SegmentHold() = default;
        // Frees the reservation.
        ~SegmentHold();

        SegmentHold(const SegmentHold&) = delete;
        SegmentHold& operator=(const SegmentHold&) = delete;

        // Right after mem created or attached to its segment: what is ours
        // of it. At most once.
        void Take(QSharedMemory& mem);

        // Why the segment is not this user's own (its owner and its creator
        // must both be); none when it is. After Take.
        boost::optional<std::wstring> NotOurs() const;

        // Ends this process's mapping; mem's data() is unusable afterwards.
        // Before the QSharedMemory object goes, or its own detach does it.
        // Nothing once let go, or before Take.
        void LetGo(LetGoAs as);

    private:
        struct FileId
        {
            dev_t m_dev;
            ino_t m_ino;
        };

        void RemoveKeyFile();

        void* m_mapping = nullptr;         // while mapped or reserved
        std::size_t m_length = 0;          // of the mapping, whole pages
        bool m_letGo = false;
        bool m_reserved = false;           // the mapping is replaced by the reservation
        boost::optional<int> m_id;         // read from the mapping
        QByteArray m_keyPath;              // system encoding
        boost::optional<FileId> m_keyFile; // when it was ours and made the key
    };
}
