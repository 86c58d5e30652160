/*
 * Pairs a System V object with a key nobody holds, and removes segments nobody is attached to.
 * MakeAtFreeKey looks a key up, lets the caller's function create the object there, and renews the
 * key file when the key is held or gets taken in between. The removal functions look a segment up
 * by key but check and remove it by id.
 */
#include "QtSharedMemTransp/FreeKey.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "QtSharedMemTransp/KeyFolder.h"

namespace QtSharedMemTransp
{
    namespace
    {
        // The low 16 bits of an inode are all a key takes of it.
        constexpr long c_keysPerDevice = 65536;

        // The field'th number (from 0) of a file of numbers; 0 when it
        // cannot be read.
        long NumberIn(const char* path, int field)
        {
            std::ifstream in(path);
            long number = 0;
            for (int i = 0; i <= field; ++i)
            {
                if (!(in >> number))
                    return 0;
            }
            return number;
        }

        const wchar_t* KindName(IpcKind kind)
        {
            return kind == IpcKind::Segment ? L"segment" : L"semaphore";
        }

        // Anything but "no such key" is somebody's object.
        bool KeyHeld(IpcKind kind, key_t key)
        {
            // Size or count 0 and no flags make this a pure look-up that creates nothing. A
            // refusal such as EACCES still means the key is held.
            const int id = kind == IpcKind::Segment ? ::shmget(key, 0, 0) : ::semget(key, 0, 0);
            return id != -1 || errno != ENOENT;
        }

        int KeyFileTries(IpcKind kind)
        {
            const long slots = kind == IpcKind::Segment ? NumberIn("/proc/sys/kernel/shmmni", 0)
                                                        : NumberIn("/proc/sys/kernel/sem", 3);
            // A limit of 4096 slots gives 4096 tries; an unreadable one reads as 0 and gives
            // 65536.
            return static_cast<int>(slots > 0 ? std::min(slots, c_keysPerDevice) : c_keysPerDevice);
        }
    }

    bool MakeAtFreeKey(KeyFile& file, IpcKind kind, const MakeAtKeyFn& make, std::wstring& why)
    {
        const int tries = KeyFileTries(kind);
        for (int tried = 1;; ++tried)
        {
            const key_t key = file.Key(why);
            if (key == -1)
                return false;
            if (!KeyHeld(kind, key))
            {
                const MakeResult result = make(key, why);
                if (result != MakeResult::KeyTaken)
                    return result == MakeResult::Made;
            }
            // Checked before Renew, so the last file tried is not replaced for nothing.
            if (tried == tries)
            {
                why = fmt::format(L"the {} keys of {} key files were all held", KindName(kind), tries);
                return false;
            }
            if (!file.Renew(why))
                return false;
        }
    }

    void RemoveUnattachedSegment(key_t key, const std::function<bool(const shmid_ds&)>& madeAs)
    {
        const int id = ::shmget(key, 0, 0);
        shmid_ds info{};
        if (id == -1 || ::shmctl(id, IPC_STAT, &info) != 0)
            return;
        const uid_t self = ::geteuid();
        // The key is compared again because the object may have changed between look-up and
        // IPC_STAT. Both ids are compared since IPC_SET can change the owner but not the creator.
        if (info.shm_perm.__key == key && info.shm_perm.uid == self && info.shm_perm.cuid == self &&
            info.shm_nattch == 0 && madeAs(info))
            ::shmctl(id, IPC_RMID, nullptr);
    }

    void RemoveUnmappedSegment(key_t key, std::size_t size)
    {
        RemoveUnattachedSegment(key, [size](const shmid_ds& info) {
            return info.shm_cpid == ::getpid() && info.shm_segsz == size;
        });
    }
}
