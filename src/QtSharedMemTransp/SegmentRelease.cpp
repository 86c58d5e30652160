/*
 * Ends a QSharedMemory's use of its segment and cleans up the System V segment and key file behind
 * it. Take records the mapping, the segment's id and the key file's identity while the segment is
 * attached; NotOurs and LetGo work from that record. LetGo acts once: it decides on removal while
 * the mapping still counts as an attachment, puts an inaccessible reservation in its place, then
 * has the key file removed. Descriptors of key files whose segment outlives them go to one
 * process-wide list.
 */
#include "QtSharedMemTransp/SegmentRelease.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <QFile>
#include <QSharedMemory>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "QtSharedMemTransp/SharedMemLog.h"
#include "Utils/Text/StringConv.h"

namespace QtSharedMemTransp
{
    namespace
    {
        // The id of the System V segment mapped at address. The kernel lists
        // such a mapping as "/SYSV<key>" with the segment's id in the inode
        // column; unlike a look-up by key, this cannot find another segment
        // that took the key's number.
        boost::optional<int> SegmentIdAt(const void* address)
        {
            const auto wanted = reinterpret_cast<std::uintptr_t>(address);
            std::ifstream maps("/proc/self/maps");
            for (std::string line; std::getline(maps, line);)
            {
                // start-end perms offset device inode path
                std::istringstream fields(line);
                std::uintptr_t start = 0;
                // The first field reads "start-end" in hex and stops at the dash. A mapping inside
                // the segment's range but starting elsewhere does not match.
                if (!(fields >> std::hex >> start) || start != wanted)
                    continue;
                std::string end, perms, offset, device, path;
                unsigned long inode = 0;
                // The stream is still in hex from the start address; the inode column is decimal,
                // so the base is switched just before it.
                fields >> end >> perms >> offset >> device >> std::dec >> inode >> path;
                if (!fields || path.rfind("/SYSV", 0) != 0 || inode > static_cast<unsigned long>(INT_MAX))
                    return boost::none;
                return static_cast<int>(inode);
            }
            return boost::none;
        }

        bool SegmentExists(int id)
        {
            shmid_ds info{};
            return ::shmctl(id, IPC_STAT, &info) == 0;
        }

        // Opens what is at path without following a link and without
        // waiting (a FIFO); -1 with errno on failure.
        int OpenKeyFile(const QByteArray& path)
        {
            return ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }

        // The key number Qt makes from the open file fd, as ftok does from
        // its path.
        key_t KeyOfOpenFile(int fd)
        {
            // The /proc path leads to the file already open, so the key comes from that file even
            // if the name has since been given to another.
            return ::ftok(("/proc/self/fd/" + std::to_string(fd)).c_str(), 'Q');
        }

        // Removed key files, each open until its segment is gone.
        class KeptKeyFiles
        {
        public:
            // Runs at process exit and closes what is left, whether or not the segments are gone.
            ~KeptKeyFiles()
            {
                for (const Kept& kept : m_kept)
                    ::close(kept.m_fd);
            }

            void Keep(int segmentId, int fd)
            {
                // The list is shared by the holds of the whole process, which may let go on
                // different threads.
                std::lock_guard<std::mutex> lock(m_mutex);
                // Entries whose segment has gone are closed here, so the list is trimmed on each
                // Keep and not in between. An open descriptor keeps the file's inode number in
                // use; ftok builds keys from that number, so a new file cannot get it and with it
                // the key of a segment still alive.
                const auto gone = std::remove_if(m_kept.begin(), m_kept.end(), [](const Kept& kept) {
                    if (SegmentExists(kept.m_segmentId))
                        return false;
                    ::close(kept.m_fd);
                    return true;
                });
                m_kept.erase(gone, m_kept.end());
                m_kept.push_back(Kept{segmentId, fd});
            }

        private:
            struct Kept
            {
                int m_segmentId;
                int m_fd;
            };

            std::mutex m_mutex;
            std::vector<Kept> m_kept; // guarded by m_mutex
        };

        KeptKeyFiles& KeptKeys()
        {
            static KeptKeyFiles kept;
            return kept;
        }
    }

    SegmentHold::~SegmentHold()
    {
        // Unmaps the reservation alone; without one, the address is still the QSharedMemory's
        // affair. The hold should outlive that object's detach, or something else could be mapped
        // at the address first.
        if (m_reserved)
            ::munmap(m_mapping, m_length);
    }

    void SegmentHold::Take(QSharedMemory& mem)
    {
        ESS_ASSERT(m_mapping == nullptr && mem.data() != nullptr);
        m_mapping = mem.data();
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Rounded up to whole pages, as the mapping covers them: 5000 bytes with 4096-byte pages
        // give 8192.
        m_length = (static_cast<std::size_t>(mem.size()) + page - 1) / page * page;
        m_id = SegmentIdAt(m_mapping);
        m_keyPath = QFile::encodeName(mem.nativeKey());

        shmid_ds info{};
        // A private segment has no key made from a file, so m_keyFile stays unset and
        // RemoveKeyFile will leave whatever is at the path.
        if (!m_id || ::shmctl(*m_id, IPC_STAT, &info) != 0 || info.shm_perm.__key == IPC_PRIVATE)
            return;
        const int fd = OpenKeyFile(m_keyPath);
        if (fd == -1)
            return;
        struct stat st{};
        // The file is remembered by device and inode if it is a regular file of this user and
        // yields the segment's actual key. RemoveKeyFile later compares against this, so a file
        // put at the path since then is not taken for it.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            KeyOfOpenFile(fd) == info.shm_perm.__key)
            m_keyFile = FileId{st.st_dev, st.st_ino};
        ::close(fd);
    }

    boost::optional<std::wstring> SegmentHold::NotOurs() const
    {
        shmid_ds info{};
        // An owner that cannot be read counts as a reason too, so a result of none means ownership
        // was confirmed.
        if (!m_id || ::shmctl(*m_id, IPC_STAT, &info) != 0)
            return std::wstring(L"the segment's owner cannot be told");
        // The owner can be changed after creation, the creator cannot, so both must be this user.
        if (info.shm_perm.uid == ::geteuid() && info.shm_perm.cuid == ::geteuid())
            return boost::none;
        return fmt::format(L"segment {} is another user's (owner {}, creator {})", *m_id, info.shm_perm.uid,
                           info.shm_perm.cuid);
    }

    void SegmentHold::LetGo(LetGoAs as)
    {
        if (m_mapping == nullptr || m_letGo)
            return;
        // Set before any work, so a second call does nothing, whatever way of letting go it asks
        // for.
        m_letGo = true;
        const bool release = as == LetGoAs::Released;
        shmid_ds info{};
        const bool known = m_id && ::shmctl(*m_id, IPC_STAT, &info) == 0;
        const bool ours = known && info.shm_perm.uid == ::geteuid();
        const bool marked = known && (info.shm_perm.mode & SHM_DEST) != 0;
        // The count includes this process's own attachment, so an orphan is removed at 1 and left
        // at 2, when somebody else is still attached. A segment already marked for removal is not
        // marked again.
        const bool remove = ours && !marked && (release || (as == LetGoAs::Orphan && info.shm_nattch == 1));
        // Removal with attachments left just marks the segment; the kernel destroys it at the last
        // detach, so the peer can go on using its mapping.
        if (remove)
            ::shmctl(*m_id, IPC_RMID, nullptr);
        if (release && known && !ours)
            SharedMemLog().Add(QmLogV2::g_warning, "segment {} left: another user's", *m_id);

        // In place of the mapping, in one step: nothing else can be mapped
        // there before the QSharedMemory's own detach.
        m_reserved = ::mmap(m_mapping, m_length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                            -1, 0) == m_mapping;
        if (!m_reserved)
            SharedMemLog().Add(QmLogV2::g_error, "segment mapping not replaced: {}", std::strerror(errno));

        // A release tries the key file even if the segment was not removed here; RemoveKeyFile
        // makes its own checks.
        if (release || remove)
            RemoveKeyFile();
    }

    void SegmentHold::RemoveKeyFile()
    {
        const int fd = OpenKeyFile(m_keyPath);
        // Saved at once, since later calls may change errno. A file that is already gone needs no
        // warning.
        const int openError = errno;
        if (fd == -1 && openError == ENOENT)
            return;
        std::string why;
        struct stat st{};
        if (fd == -1)
            why = openError == ELOOP ? "a link" : std::strerror(openError);
        else if (::fstat(fd, &st) != 0)
            why = std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (st.st_nlink != 1)
            why = "a file of more than one link";
        else if (st.st_uid != ::geteuid())
            why = "another user's";
        else if (!m_keyFile || st.st_dev != m_keyFile->m_dev || st.st_ino != m_keyFile->m_ino)
            why = "not the file the key was made from";
        // Any reason found above leaves the file in place and is logged, and the descriptor is
        // closed here.
        if (!why.empty())
        {
            if (fd != -1)
                ::close(fd);
            SharedMemLog().Add(QmLogV2::g_warning, L"key file '{}' left: {}",
                               Utils::LocaleStringToUnicode(m_keyPath.toStdString()),
                               Utils::LocaleStringToUnicode(why));
            return;
        }
        ::unlink(m_keyPath.constData());
        // The mapping has been replaced by now, so a removed segment with no other attachment is
        // already gone and fd can be closed. If a peer still holds it, Keep takes over fd.
        if (m_id && SegmentExists(*m_id))
            KeptKeys().Keep(*m_id, fd);
        else
            ::close(fd);
    }
}
