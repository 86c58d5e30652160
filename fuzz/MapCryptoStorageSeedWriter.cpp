// Writes the seed corpus of MapCryptoStorageFuzz: the files of the storage
// tests' load table, files the storage itself saves, and plain values.

#include <cstddef>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "SeedFile.h"
#include "Utils/Formats/MapCryptoStorage.h"

namespace
{
    namespace fs = boost::filesystem;

    // The target uses each input both as a file to load and as a value to set, so one table serves
    // both; the last two rows are plain values rather than records. As C strings, the contents end
    // at their first NUL.
    const std::pair<const char*, const char*> c_files[] = {
        {"good", "Name=a###Val=1\nName=b###Val=2\n"},
        {"no-separator", "Name=a###Val=1\nName=b=2\nName=c###Val=3\n"},
        {"no-name-prefix", "Name=a###Val=1\nNam=b###Val=2\n"},
        {"empty-name", "Name=###Val=1\n"},
        {"repeated-name", "Name=a###Val=1\nName=a###Val=2\nName=c###Val=3\n"},
        {"repeat-after-empty-value", "Name=a###Val=\nName=a###Val=2\n"},
        {"crlf-and-lookalikes", "Name=x###y###Val=Val=###\r\nName=#####Val=\r\n"},
        {"value-alice", "alice"},
        {"value-lookalike", "s3cr=t ###Val="},
    };

    // The file a storage saves with these fields, read from a folder of the
    // seed directory that is removed again.
    std::string SavedFile(const std::string& dir, const std::pair<const char*, const char*>* fields, std::size_t count)
    {
        const fs::path folder = fs::path(dir) / "saving";
        // Creates one level only, so the seed directory itself must exist by now.
        fs::create_directory(folder);
        const fs::path file = folder / "store.txt";
        {
            // The inner block ends the storage's life before its file is read and its folder
            // removed.
            Utils::MapCryptoStorage storage(file, false);
            for (std::size_t i = 0; i < count; ++i)
                storage.SetField(fields[i].first, fields[i].second);
            storage.Save();
        }
        std::ifstream in(file.string(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove_all(folder);
        return bytes;
    }
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: MapCryptoStorageSeedWriter <directory>" << std::endl;
        return 2;
    }
    const std::string dir = argv[1];
    for (const auto& f : c_files)
    {
        if (!WriteSeed(dir, f.first, f.second))
            return 1;
    }
    // Besides a plain field, these cover an empty value and a name and values that hold characters
    // of the "###Val=" separator.
    const std::pair<const char*, const char*> fields[] = {
        {"user", "alice"}, {"password", "s3cr=t ###Val="}, {"empty", ""}, {"n#", "###"}};
    // The argument is evaluated first, so the working folder is gone before this seed is written.
    // The count is passed along because the array decays to a pointer in the call.
    if (!WriteSeed(dir, "saved", SavedFile(dir, fields, std::size(fields))))
        return 1;
    return 0;
}
