#include "QtSharedMemTransp/SegmentRelease.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <QByteArray>
#include <QFile>
#include <QSharedMemory>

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
                if (!(fields >> std::hex >> start) || start != wanted)
                    continue;
                std::string end, perms, offset, device, path;
                unsigned long inode = 0;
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

        // Removed key files, each open until its segment is gone.
        class KeptKeyFiles
        {
        public:
            ~KeptKeyFiles()
            {
                for (const Kept& kept : m_kept)
                    ::close(kept.m_fd);
            }

            void Keep(int segmentId, int fd)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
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

    void ReleaseSegment(QSharedMemory& mem, const void* mapping)
    {
        const boost::optional<int> id = SegmentIdAt(mapping);
        mem.detach();
        // Gone already when this process was the last one attached.
        if (!id || !SegmentExists(*id))
            return;
        const QByteArray keyFile = QFile::encodeName(mem.nativeKey());
        const int fd = ::open(keyFile.constData(), O_RDONLY | O_CLOEXEC);
        ::shmctl(*id, IPC_RMID, nullptr);
        ::unlink(keyFile.constData());
        if (fd != -1)
            KeptKeys().Keep(*id, fd);
    }
}
