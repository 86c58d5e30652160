#pragma once

// Where a server makes its segment's key file. QSharedMemory here is System V
// IPC: the segment's key is a number taken from the inode of a key file, whose
// name anyone can work out from the segment's name. In a folder that others
// can write, another user could plant that file (a link, a file of their own
// under a segment of their own) and so choose which segment the peer attaches
// to, or make every create fail. So the key files live in a private folder of
// this process's own making: mkdtemp under the first of the temporary
// directory (TMPDIR), XDG_RUNTIME_DIR, /tmp and /var/tmp that is safe and
// takes both the folder and a key file. Safe: every folder on its path, from
// the root down, is this user's or root's (not a link), and sticky where
// group or others may write it, so that nobody else can move it away or put
// a link in its place while we work there. A base passed over for a later
// one is said on the log node "SharedMem" ("TMPDIR '<base>' passed over for
// the key folder: <why>; made under '<later base>' instead"), at warning
// level for TMPDIR, the user's own choice, and at info level for the others,
// once until it takes a folder again. The folder is made exactly 0700 (the
// set-group-ID bit that mkdtemp passes on from a set-group-ID base is
// cleared, and what a umask took is given back) and checked after making it
// and before each use (a folder, not a link, this user's, mode 0700, the
// very one made). A key file is only made there with an exclusive create,
// never taken as found.
//
// The folder serves the process's later segments too, and goes when the last
// key file made in it is let go, with whatever the processes given it as
// their TMPDIR left there (Qt keeps a semaphore's key file beside a plain
// key; a Qt program puts its temporary files there): their link is over. A
// folder that is no longer the one made is only forgotten. The process holds
// a lock on each folder it keeps (KeyFolderSweep.h), and each new folder
// made in a base removes that base's folders of this user whose maker has
// ended without letting them go (killed). A folder made and then given up
// is removed, unless a sweeper took it first (that one removes it).
//
// Threads: any; one process-wide set of folders behind a mutex.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

namespace QtSharedMemTransp
{
    class KeyFile
    {
    public:
        // Makes fileName in the private folder (a new one where the current
        // one cannot take it). Null with why filled when no folder can.
        static std::unique_ptr<KeyFile> Make(const QString& fileName, std::wstring& why);

        // Removes the file if it is still the one made here (a let-go of the
        // segment may have removed it already) and lets the folder go when no
        // other key file of its own is left in it.
        ~KeyFile();

        KeyFile(const KeyFile&) = delete;
        KeyFile& operator=(const KeyFile&) = delete;

        // Absolute, system encoding.
        const QByteArray& Path() const { return m_path; }

        // A new file in place of this one, of another inode and so of
        // another key: the key of a file is made of the low bits of its inode
        // alone, which another live segment's may share. The old inode stays
        // taken (the file kept open, unlinked) while this object lives, so no
        // new file gets it back. False with why filled when no new one can
        // be made (the path then holds none).
        bool Renew(std::wstring& why);

    private:
        KeyFile(int folder, const QByteArray& path, dev_t dev, ino_t ino);

        const int m_folder; // the folder's serial number
        const QByteArray m_path;
        dev_t m_dev;
        ino_t m_ino;
        std::vector<int> m_oldFiles; // descriptors of the files Renew replaced
    };

    // The folder where the next key file goes, when there is one (system
    // encoding); empty otherwise.
    std::string CurrentKeyFolder();

    namespace detail
    {
        // For tests: called with the path of every key file made (by Make
        // and Renew), before a segment is made on it. Null (the default)
        // calls nothing. Set it only while no server is being made.
        using KeyFileMadeHook = void (*)(const QByteArray& path);
        void SetKeyFileMadeHook(KeyFileMadeHook hook);
    }
}
