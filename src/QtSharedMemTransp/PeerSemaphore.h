#pragma once

// The System V semaphore that a Qt peer joining a server's segment by its name
// (QSharedMemory::setKey) takes around its attach and detach. Qt keeps it at
// the key of a key file "qipc_systemsem_<the name's letters><SHA-1 of the
// name>" in its temporary folder, makes the file when it is missing, opens a
// semaphore that exists under its key, whoever's, and waits on it without a
// time limit: another user's semaphore of value 0 at the key of the peer's
// fresh file would hold it for good. So the server makes both first, in its
// key folder (which the peer gets as its TMPDIR): the file on a key that no
// semaphore holds (FreeKey.h), and the semaphore as Qt makes it (this user's,
// 0600, value 1) with an exclusive create. The peer opens them and, having
// created neither, never removes them.
//
// Both go with this object: the semaphore by the id made, only while it is
// still this user's and at that key; the file only while it is the one made.
// A Qt peer that lets its segment go afterwards finds no semaphore and makes
// one of its own as above, in the folder if that still exists. A server
// killed outright leaves both: the sweep of its folder removes them
// (KeyFolderSweep.h).
//
// Threads: one thread at a time.

#include <sys/types.h>

#include <memory>
#include <string>

#include <QString>

namespace QtSharedMemTransp
{
    class KeyFile;

    class PeerSemaphore
    {
    public:
        // The semaphore for the segment name, its key file beside
        // segmentKeyFile. Null with why filled when it cannot be made.
        static std::unique_ptr<PeerSemaphore> Make(const KeyFile& segmentKeyFile, const QString& name,
                                                   std::wstring& why);

        ~PeerSemaphore();

        PeerSemaphore(const PeerSemaphore&) = delete;
        PeerSemaphore& operator=(const PeerSemaphore&) = delete;

    private:
        PeerSemaphore(std::unique_ptr<KeyFile> file, int id, key_t key);

        const std::unique_ptr<KeyFile> m_file;
        const int m_id;
        const key_t m_key;
    };
}
