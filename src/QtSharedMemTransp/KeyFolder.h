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
// a link in its place while we work there. In a sandbox whose user namespace
// maps no root (firejail's "noroot", unshare --map-current-user), root's
// folders show as the overflow user's: there a folder of that uid counts as
// root's where the namespace maps nobody at it either (Platform/
// UserNamespace.h), as nobody inside can be its owner; so does the folder
// of any other user the namespace leaves out, which cannot be told from
// root's. A base passed over for a later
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
// A key is made of the low 16 bits of the key file's inode and the low 8 of
// its device alone, and where inode numbers come in order (a tmpfs) another
// user who makes a file of their own can tell the keys of the next files and
// hold them first. A key file whose key is held is passed over (Renew): it is
// renamed away in the folder, under a name of its own, so that its inode, and
// with it its key, cannot come back to a new file; passed-over files go with
// the key file that was made in their place, or with the folder.
//
// The folder serves the process's later segments too, and goes when the last
// key file made in it is let go, with whatever the processes given it as
// their TMPDIR left there (Qt keeps a semaphore's key file beside a plain
// key; a Qt program puts its temporary files there): their link is over. A
// folder that is no longer the one made is only forgotten. The process holds
// a lock on each folder it keeps (KeyFolderSweep.h), and each new folder
// made in a base removes that base's folders of this user whose maker has
// ended without letting them go (killed), and the System V objects made for
// their key files. A folder made and then given up is removed, unless a
// sweeper took it first (that one removes it). No removal goes past a link
// or a mount point.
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

        // Makes fileName in this file's folder, which a peer is told: another
        // key for the same peer. Null with why filled when it cannot.
        std::unique_ptr<KeyFile> MakeBeside(const QString& fileName, std::wstring& why) const;

        // Removes the file if it is still the one made here (a let-go of the
        // segment may have removed it already), and so each file it passed
        // over, and lets the folder go when no other key file of its own is
        // left in it.
        ~KeyFile();

        KeyFile(const KeyFile&) = delete;
        KeyFile& operator=(const KeyFile&) = delete;

        // Absolute, system encoding.
        const QByteArray& Path() const { return m_path; }

        // The System V key that Qt makes of the file, ftok(path, 'Q'); -1
        // with why filled when there is none.
        key_t Key(std::wstring& why) const;

        // A new file in place of this one, of another inode and so of
        // another key: the key of a file is made of the low bits of its inode
        // alone, which another live object's may share. The old file is
        // passed over: renamed in the folder to a name of its own (never one
        // of Qt's, never replacing anything), so that its inode stays taken
        // and no new file gets it back; a file, not a descriptor, as
        // thousands may be needed. False with why filled when the file is no
        // longer the one made or cannot be passed over (the path holds it
        // still), or no new one can be made (the path then holds none).
        bool Renew(std::wstring& why);

    private:
        struct FileId
        {
            QByteArray m_path;
            dev_t m_dev;
            ino_t m_ino;
        };

        KeyFile(int folder, const QByteArray& path, dev_t dev, ino_t ino);

        const int m_folder; // the folder's serial number
        const QByteArray m_path;
        dev_t m_dev;
        ino_t m_ino;
        std::vector<FileId> m_passedOver; // the files Renew replaced, where it put them
    };

    // The folder where the next key file goes, when there is one (system
    // encoding); empty otherwise.
    std::string CurrentKeyFolder();

    namespace detail
    {
        // For tests: called with the path of every key file made (by Make,
        // MakeBeside and Renew), before anything is made at its key. Null
        // (the default) calls nothing. Set it only while no server is being
        // made.
        using KeyFileMadeHook = void (*)(const QByteArray& path);
        void SetKeyFileMadeHook(KeyFileMadeHook hook);
    }
}
