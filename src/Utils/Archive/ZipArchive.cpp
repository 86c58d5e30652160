/*
 * Walks the entries of a zip through one minizip handle, which has a single current entry, so the
 * archive keeps its own position and minizip's cursor moving in step. Each move first takes the
 * focus from the old item, which closes its data if open, then moves the cursor, then gives the
 * focus to the item in the new slot, making it on the first visit. An item reads through the
 * shared handle, and its state keeps it from doing so while another entry is current. A read opens
 * the data on demand and closes it at the end, where size and CRC are checked.
 */
#include "Utils/Archive/ZipArchive.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include <minizip/unzip.h>
#include <sys/stat.h>

#include "ESS/Assert.h"
#include "ESS/Raise.h"
#include "Utils/Files/DebugLogFile.h"
#include "Utils/Text/StringConv.h"
#include "Utils/Text/StringUtils.h"

namespace Utils
{
    namespace
    {
        const std::size_t c_nameBufferSize = 1024;
        // A central directory record takes at least this many bytes, so a
        // file cannot hold more entries than its size allows.
        const std::uint64_t c_minCentralRecord = 46;

        [[noreturn]] void ThrowGeneral()
        {
            ESS_THROW(ZipArchive::ZipExceptionGeneral, L"ZipExceptionGeneral");
        }

        // An archive without entries is its end record alone, at offset 0,
        // where minizip never looks for it.
        bool IsEmptyArchive(const std::string& narrowPath)
        {
            // A file shorter than 22 bytes fails the read and counts as not empty. Only the first
            // 12 bytes are compared.
            std::ifstream in(narrowPath, std::ios::binary);
            char record[22];
            if (!in.read(record, sizeof(record)))
                return false;
            static const char c_empty[] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
            return std::memcmp(record, c_empty, sizeof(c_empty)) == 0;
        }

        // Serves the 32-bit sizes of ZipItemBase: a 3 GiB entry (3221225472 bytes) shows as
        // 2147483647. The end-of-entry check uses the unclamped m_declaredSize instead.
        std::int32_t Saturated(std::uint64_t size)
        {
            return static_cast<std::int32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int32_t>::max()));
        }

        void* OpenArchive(const std::string& narrowPath)
        {
            void* handle = ::unzOpen64(narrowPath.c_str());
            if (handle != nullptr)
                return handle;
            // Tells a valid archive without entries from a file that cannot be opened, so that
            // callers get a different exception for each.
            if (IsEmptyArchive(narrowPath))
                ThrowGeneral();
            ESS_THROW(ZipArchive::ZipExceptionFileOpen, L"ZipExceptionFileOpen");
        }
    } // namespace

    bool ZipItemBase::Read(std::vector<std::uint8_t>& buffer, int maxBytes)
    {
        // A zero-byte read would return a count of 0, which FileRead takes for the end of the
        // entry.
        ESS_ASSERT(maxBytes > 0);
        buffer.resize(static_cast<std::size_t>(maxBytes));
        int bytesRead = 0;
        // If this throws, the second resize is skipped and the buffer keeps maxBytes elements, not
        // all of them entry data.
        const bool end = FileRead(buffer.data(), maxBytes, bytesRead);
        buffer.resize(static_cast<std::size_t>(bytesRead));
        return end;
    }

    ZipArchive::ZipHandle::~ZipHandle()
    {
        // Closing also closes an entry still open; a failure is only noted,
        // since nothing here may end the caller.
        const int rc = ::unzClose(m_handle);
        if (rc != UNZ_OK)
            DebugLogFile::Write(L"ZipArchive: closing the archive failed, code " + std::to_wstring(rc), true);
    }

    ZipArchive::ZipItem::ZipItem(ZipArchive& owner, const std::string& name, std::uint64_t uncompressedSize,
                                 std::uint64_t compressedSize)
        : ZipItemBase(name, Saturated(uncompressedSize), Saturated(compressedSize)),
          m_owner(owner),
          m_declaredSize(uncompressedSize)
    {
    }

    void ZipArchive::ZipItem::FocusEnter()
    {
        ESS_ASSERT(m_state == stUnfocused);
        m_state = stFocused;
    }

    void ZipArchive::ZipItem::FocusLeave()
    {
        ESS_ASSERT(m_state != stUnfocused);
        // An entry abandoned half-way must be closed while it is still minizip's current one. If
        // the close throws, the state stays stFileReadDone, so a later FocusLeave still passes the
        // assert above.
        if (m_state == stFileRead)
            CloseFile();
        m_state = stUnfocused;
    }

    void ZipArchive::ZipItem::FileBeginRead()
    {
        ESS_ASSERT(m_state != stUnfocused);
        // Closing here makes the next FileRead open the entry again, from its first byte. From
        // stFocused or stFileReadDone there is nothing to close.
        if (m_state == stFileRead)
            CloseFile();
        m_state = stFocused;
    }

    bool ZipArchive::ZipItem::FileRead(void* buffer, int size, int& bytesRead)
    {
        ESS_ASSERT(m_state != stUnfocused);
        ESS_ASSERT(m_state != stFileReadDone);
        if (m_state == stFocused)
        {
            // Opened only on the first read, so entries that are merely listed cost no
            // decompression. A failed open leaves the state at stFocused.
            if (::unzOpenCurrentFile(m_owner.Handle()) != UNZ_OK)
                ThrowGeneral();
            m_state = stFileRead;
            m_bytesRead = 0;
        }
        ESS_ASSERT(m_state == stFileRead);

        const int count = ::unzReadCurrentFile(m_owner.Handle(), buffer, static_cast<unsigned>(size));
        if (count < 0)
        {
            // Closed before throwing, so that the handle is not left with an open entry; if the
            // close itself fails, its exception goes out instead.
            CloseFile();
            ThrowGeneral();
        }
        bytesRead = count;
        m_bytesRead += static_cast<std::uint64_t>(count);
        // Only a count of 0 marks the end, so a caller needs one read more than the data takes: 10
        // bytes read in fours give 4, 4, 2 and then 0 with true.
        if (count != 0)
            return false;
        CloseFile();
        if (m_bytesRead != m_declaredSize)
            ESS_THROW(ZipExceptionBadCRC, L"ZipExceptionBadCRC");
        return true;
    }

    void ZipArchive::ZipItem::CloseFile()
    {
        // Done first: after a failed close the entry still counts as closed.
        m_state = stFileReadDone;
        const int rc = ::unzCloseCurrentFile(m_owner.Handle());
        if (rc == UNZ_CRCERROR)
            ESS_THROW(ZipExceptionBadCRC, L"ZipExceptionBadCRC");
        if (rc != UNZ_OK)
            ThrowGeneral();
    }

    ZipArchive::ZipArchive(const std::wstring& path)
        : m_handle(OpenArchive(UnicodeToLocaleString(path))), m_items(true, true)
    {
        unz_global_info64 info;
        std::memset(&info, 0, sizeof(info));
        if (::unzGetGlobalInfo64(Handle(), &info) != UNZ_OK)
            ThrowGeneral();
        m_pos = -1;

        // The declared count sizes the slot list: check it against the file
        // before trusting it.
        struct stat st;
        // Each record takes 46 bytes or more, so a 4600-byte file may declare at most 100 entries;
        // 101 is refused before any slot is made. The last test keeps the cast to int below from
        // overflowing.
        if (::stat(UnicodeToLocaleString(path).c_str(), &st) != 0 || info.number_entry == 0 ||
            info.number_entry > static_cast<std::uint64_t>(st.st_size) / c_minCentralRecord ||
            info.number_entry > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            ThrowGeneral();
        m_count = static_cast<int>(info.number_entry);
        m_items.AddEmptyItems(static_cast<std::size_t>(m_count));
        // m_pos is still -1 here, so First has no item to take the focus from.
        First();
    }

    ZipArchive::~ZipArchive() = default;

    bool ZipArchive::PosIsOK(int index) const
    {
        return index >= 0 && static_cast<std::size_t>(index) < m_items.Size();
    }

    bool ZipArchive::Eof() const
    {
        return !PosIsOK(m_pos);
    }

    // Minizip's cursor must already stand on the entry at index, since a new item is filled from
    // the cursor's current entry. An index outside the list only moves m_pos, which is how Eof
    // becomes true.
    void ZipArchive::FocusEnter(int index)
    {
        if (PosIsOK(index))
        {
            ZipItem* item = m_items[static_cast<std::size_t>(index)];
            if (item != nullptr)
            {
                item->FocusEnter();
            }
            else
            {
                unz_file_info64 info;
                char name[c_nameBufferSize];
                if (::unzGetCurrentFileInfo64(Handle(), &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
                    ThrowGeneral();
                // minizip terminates the name only when it fits with room to spare.
                const std::size_t length = ::strnlen(name, sizeof(name));
                // A new item starts as stFocused, so it needs no FocusEnter of its own. A name of
                // 1024 bytes or more is cut to its first 1024.
                m_items.Set(static_cast<std::size_t>(index), new ZipItem(*this, std::string(name, length),
                                                                         info.uncompressed_size, info.compressed_size));
            }
        }
        m_pos = index;
    }

    void ZipArchive::FocusLeave(int index)
    {
        if (PosIsOK(index))
            m_items[static_cast<std::size_t>(index)]->FocusLeave();
    }

    void ZipArchive::First()
    {
        FocusLeave(m_pos);
        if (::unzGoToFirstFile(Handle()) != UNZ_OK)
        {
            // Leaves no item in focus, so Eof is true after the failure.
            m_pos = -1;
            ThrowGeneral();
        }
        FocusEnter(0);
    }

    // The cursor's result and the position must agree. With 3 entries, the step from index 2 fails
    // in minizip and sets m_pos to 3, which is the normal end; success there, or a failure at a
    // lower position, throws.
    bool ZipArchive::Next()
    {
        FocusLeave(m_pos);
        const int rc = ::unzGoToNextFile(Handle());
        FocusEnter(m_pos + 1);
        if (!PosIsOK(m_pos))
        {
            if (rc != UNZ_OK)
                return false;
            // More entries than the archive declared.
            ThrowGeneral();
        }
        if (rc != UNZ_OK)
            ThrowGeneral();
        return true;
    }

    ZipItemBase& ZipArchive::Current()
    {
        if (!PosIsOK(m_pos))
            ThrowGeneral();
        return Item(m_pos);
    }

    // Doesn't move the focus. The slot is filled only once the entry has been focused, so an index
    // not yet reached by First or Next trips the assert.
    ZipArchive::ZipItem& ZipArchive::Item(int indx)
    {
        ESS_ASSERT(m_items[indx] != 0);
        return *m_items[static_cast<std::size_t>(indx)];
    }

    // Restarts from the first entry, closing one being read, and makes items along the way.
    // Without a match the cursor ends past the last entry, with Eof true.
    bool ZipArchive::SetCurrent(const std::string& name)
    {
        First();
        const std::string wanted = StringUpCase(name);
        do
        {
            const std::string candidate = StringUpCase(Current().Name());
            // Sizes are compared first, since otherwise "A.TXT" would match the start of
            // "A.TXT.BAK" and memcmp could read past a shorter candidate.
            if (candidate.size() == wanted.size() && std::memcmp(candidate.data(), wanted.data(), wanted.size()) == 0)
                return true;
        } while (Next());
        return false;
    }
} // namespace Utils
