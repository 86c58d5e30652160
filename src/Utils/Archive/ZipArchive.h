#pragma once

// A read cursor over the entries of one zip archive (minizip's reading side).
//
//     Utils::ZipArchive zip(L"/path/a.zip");
//     std::vector<std::uint8_t> chunk;
//     for (; !zip.Eof(); zip.Next())
//         while (!zip.Current().Read(chunk, 65536))
//             Consume(chunk);
//
// The archive owns one item per entry, made when the entry first takes the
// focus and kept until the archive dies, so a second pass reuses them. Only
// the entry in focus can be read; moving the focus closes an entry being read.
// The archive comes from outside: every inconsistency is a typed exception.
//
// Threads: none; an archive and its items belong to one thread.
//
// Fatal: misuse only: reading an unfocused entry ("m_state != stUnfocused"),
// reading past the end without FileBeginRead ("m_state != stFileReadDone"),
// a non-positive maxBytes ("maxBytes > 0"), an empty slot ("m_items[indx] != 0").
// The destructor never throws: a failed close goes to the fallback debug log.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include "ESS/Exception.h"
#include "Utils/Memory/ManagedList.h"

namespace Utils
{
    // One entry as its readers see it.
    class ZipItemBase : boost::noncopyable
    {
    public:
        ZipItemBase(const std::string& name, std::int32_t uncompressedSize, std::int32_t compressedSize)
            : m_name(name), m_uncompressedSize(uncompressedSize), m_compressedSize(compressedSize)
        {
        }

        // Makes the next FileRead start at the entry's first byte.
        virtual void FileBeginRead() = 0;
        // Reads up to size bytes; true (with bytesRead 0) once the entry has ended.
        virtual bool FileRead(void* buffer, int size, int& bytesRead) = 0;
        virtual ~ZipItemBase() = default;

        // The next chunk of at most maxBytes into buffer (resized to what was
        // read); true at the end of the entry, where the buffer is empty.
        bool Read(std::vector<std::uint8_t>& buffer, int maxBytes);

        // Raw bytes in the archive's own encoding; a directory ends with "/" or "\".
        const std::string& Name() const { return m_name; }
        // As the entry's header states them, sizes beyond the 32-bit range
        // shown as its largest value; the data may disagree.
        std::int32_t UncompressedSize() const { return m_uncompressedSize; }
        std::int32_t CompressedSize() const { return m_compressedSize; }

    private:
        const std::string m_name;
        const std::int32_t m_uncompressedSize;
        const std::int32_t m_compressedSize;
    };

    class ZipArchive : boost::noncopyable
    {
    public:
        class ZipException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };
        class ZipExceptionFileOpen : public ZipException
        {
        public:
            using ZipException::ZipException;
        };
        class ZipExceptionGeneral : public ZipException
        {
        public:
            using ZipException::ZipException;
        };
        class ZipExceptionBadCRC : public ZipException
        {
        public:
            using ZipException::ZipException;
        };

        // Owns minizip's handle of the open archive.
        class ZipHandle : boost::noncopyable
        {
        public:
            explicit ZipHandle(void* handle) : m_handle(handle) {}
            ~ZipHandle();

            void* Get() const { return m_handle; }

        private:
            void* const m_handle;
        };

        class ZipItem : public ZipItemBase
        {
        public:
            enum State
            {
                stFocused = 0,
                stFileRead = 1,
                stFileReadDone = 2,
                stUnfocused = 3,
            };

            // The sizes as the entry's header states them.
            ZipItem(ZipArchive& owner, const std::string& name, std::uint64_t uncompressedSize,
                    std::uint64_t compressedSize);

            void FocusEnter();
            void FocusLeave();
            void FileBeginRead() override;
            // An entry whose data ends before or after its declared size fails
            // at its end as a CRC mismatch does: minizip checks the CRC only
            // once the declared size has been read.
            bool FileRead(void* buffer, int size, int& bytesRead) override;
            // Closes the entry's data; a CRC mismatch shows here.
            void CloseFile();

            State GetState() const { return m_state; }

        private:
            ZipArchive& m_owner;
            const std::uint64_t m_declaredSize;
            std::uint64_t m_bytesRead = 0; // since the data was opened
            State m_state = stFocused;
        };

        // The path is converted to the locale's narrow encoding. Opens the
        // archive and focuses its first entry; an archive without entries
        // cannot be opened.
        explicit ZipArchive(const std::wstring& path);
        ~ZipArchive();

        void First();
        // False once the last entry was passed.
        bool Next();
        bool Eof() const;
        bool PosIsOK(int index) const;
        ZipItemBase& Current();
        ZipItem& Item(int indx);
        // Whole name, ASCII letters compared without case; the first match wins.
        bool SetCurrent(const std::string& name);

        void FocusEnter(int index);
        void FocusLeave(int index);

    private:
        void* Handle() const { return m_handle.Get(); }

        // Declared first: destroyed after the items.
        ZipHandle m_handle;
        int m_pos = -1;
        int m_count = 0;
        ManagedList<ZipItem> m_items;
    };
} // namespace Utils
