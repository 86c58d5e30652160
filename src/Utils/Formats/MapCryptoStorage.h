#pragma once

// Utils::MapCryptoStorage keeps a few named text values in a text file, one
// "Name=<name>###Val=<value>" line per name in name order, each value XORed
// with a fixed key so that the file does not show it as it is. This is
// obfuscation, not protection: the key is a constant of the program, and any
// one known value reveals it.
//
// Values live scrambled in memory and in the file; nothing reaches the file
// until Save, which writes a temporary file beside the old one, syncs it and
// renames it over the old one, so a crash leaves either file whole. Names and
// values are ASCII; every value of printable ASCII is carried, and SetField
// refuses a value that the line format cannot carry back unchanged (a byte of
// 0x80 or above, some control characters).
//
// One thread at a time. Fatal: a name holding "###" in SetField, FieldExist
// on an empty storage, Save of an empty storage.

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

#include "ESS/Exception.h"

namespace Utils
{
    extern const std::string g_valSeparator;

    class MapCryptoStorage
    {
    public:
        class BadValue : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Loads an existing regular file; when that fails and
        // eraseOnLoadFailure is set, the file is deleted and the map emptied.
        MapCryptoStorage(const boost::filesystem::path& path, bool eraseOnLoadFailure);

        static bool FileExist(const boost::filesystem::path& path);

        // Adds the file's records to the map; false for a file without lines
        // or at the first malformed or repeated record (the earlier ones
        // stay). An unreadable file throws IStoragable::IoError.
        bool Load(const boost::filesystem::path& path);

        // Deletes the file (a missing one is no error) and empties the map.
        void Erase();

        bool IsEmpty() const { return m_ids.empty(); }
        // Empty for an unknown name.
        std::string GetField(const std::string& name) const;
        bool FieldExist(const std::string& name) const;
        // Throws BadValue for a value with a byte of 0x80 or above, or one
        // whose scrambled form holds a line end (only control characters
        // scramble to one).
        void SetField(const std::string& name, const std::string& value);
        // Failures throw IStoragable::IoError (a failed rename the path
        // library's filesystem_error); the old file then stays as it was.
        void Save();

        static std::string RecordFromMap(const std::pair<const std::string, std::string>& entry);
        bool Record2Map(const std::string& line);

    private:
        boost::filesystem::path m_filePath;
        std::map<std::string, std::string> m_ids;
    };
} // namespace Utils
