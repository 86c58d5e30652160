/*
 * Creates a one-semaphore System V set at a key derived from a key file, and removes it again.
 * Make names the file, has it made beside the segment's key file, then hands MakeAtFreeKey a
 * callback that tries one key and reports it made, taken or failed. The object is built after full
 * success, so its file, id and key belong together. The destructor removes the semaphore first,
 * and m_file is destroyed after that.
 */
#include "QtSharedMemTransp/PeerSemaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QCryptographicHash>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "QtSharedMemTransp/FreeKey.h"
#include "QtSharedMemTransp/KeyFolder.h"
#include "Utils/Text/StringConv.h"

namespace QtSharedMemTransp
{
    namespace
    {
        // The caller defines it (semctl(2)).
        union SemArg
        {
            int val;
            semid_ds* buf;
        };

        // As Qt 5's QSharedMemoryPrivate::makePlatformSafeKey names it with
        // QSystemSemaphore's prefix: the name's ASCII letters, then the
        // SHA-1 of its UTF-8 in lower-case hex.
        QString FileName(const QString& name)
        {
            QString res = QStringLiteral("qipc_systemsem_");
            // For a name "Ab-1" the readable part is "Ab". The dash and digit count in the hash
            // alone, which still keeps "Ab-1" and "Ab-2" apart.
            for (const QChar ch : name)
            {
                if ((ch >= QLatin1Char('a') && ch <= QLatin1Char('z')) ||
                    (ch >= QLatin1Char('A') && ch <= QLatin1Char('Z')))
                    res += ch;
            }
            res += QLatin1String(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex());
            return res;
        }

        std::wstring SemaphoreWhy(const wchar_t* what, int err)
        {
            return fmt::format(L"semaphore {}: {}", what, Utils::LocaleStringToUnicode(std::strerror(err)));
        }
    }

    PeerSemaphore::PeerSemaphore(std::unique_ptr<KeyFile> file, int id, key_t key)
        : m_file(std::move(file)), m_id(id), m_key(key)
    {
    }

    std::unique_ptr<PeerSemaphore> PeerSemaphore::Make(const KeyFile& segmentKeyFile, const QString& name,
                                                       std::wstring& why)
    {
        std::unique_ptr<KeyFile> file = segmentKeyFile.MakeBeside(FileName(name), why);
        if (!file)
            return nullptr;
        int id = -1;
        key_t made = -1;
        const auto make = [&](key_t key, std::wstring& makeWhy) {
            id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
            if (id == -1)
            {
                // IPC_EXCL turns a set that already exists at this key into EEXIST, so id can't
                // end up naming a set made elsewhere. A taken key is reported apart from a real
                // failure.
                if (errno == EEXIST)
                    return MakeResult::KeyTaken;
                makeWhy = SemaphoreWhy(L"not made", errno);
                return MakeResult::Failed;
            }
            SemArg one{};
            // One waiter may pass at once; at 0 the first peer to wait would block.
            one.val = 1;
            if (::semctl(id, 0, SETVAL, one) != 0)
            {
                // The text is built before the removal below, which could overwrite errno.
                makeWhy = SemaphoreWhy(L"not set", errno);
                ::semctl(id, 0, IPC_RMID);
                return MakeResult::Failed;
            }
            made = key;
            return MakeResult::Made;
        };
        if (!MakeAtFreeKey(*file, IpcKind::Semaphore, make, why))
            return nullptr;
        return std::unique_ptr<PeerSemaphore>(new PeerSemaphore(std::move(file), id, made));
    }

    PeerSemaphore::~PeerSemaphore()
    {
        semid_ds info{};
        SemArg arg{};
        arg.buf = &info;
        // The id may no longer name the set made here if somebody removed it, so owner and key are
        // compared before the removal.
        if (::semctl(m_id, 0, IPC_STAT, arg) == 0 && info.sem_perm.uid == ::geteuid() && info.sem_perm.__key == m_key)
            ::semctl(m_id, 0, IPC_RMID);
    }
}
