// Fuzz target: the scrambled name-value file. The input is the file: it is
// loaded, and whatever loaded is saved and loaded again; the input is also
// set as a value, saved and read back.
//
// The files live in a folder of their own under /dev/shm (memory, so the
// save's fsync costs nothing) or the temporary folder, removed at exit.
//
// Outcomes: a loaded map, whole or up to a bad record; BadValue from
// SetField. Findings: any other exception (an IoError from saving what was
// loaded included: the save reads its file back and refuses a difference),
// any fatal assertion, a sanitizer report; a saved file that does not load;
// a value set and saved that does not read back as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "FatalAsFinding.h"
#include "ScratchDir.h"
#include "Utils/Formats/MapCryptoStorage.h"

namespace MapCryptoStorageFuzzing
{
    namespace
    {
        namespace fs = boost::filesystem;
        using Utils::MapCryptoStorage;

        void Check(bool cond)
        {
            if (!cond)
                std::abort();
        }

        void LoadSaveLoad(const ScratchDir& dir, const std::string& bytes)
        {
            const fs::path input = dir.Fresh("input");
            std::ofstream(input.string(), std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

            MapCryptoStorage loaded(dir.Fresh("saved"), false);
            loaded.Load(input);
            if (loaded.IsEmpty())
                return;
            loaded.Save();
            MapCryptoStorage reread(dir.Fresh("none"), false);
            Check(reread.Load(dir.File("saved")));
        }

        void SetSaveGet(const ScratchDir& dir, const std::string& value)
        {
            const fs::path file = dir.Fresh("value");
            MapCryptoStorage storage(file, false);
            try
            {
                storage.SetField("value", value);
            }
            catch (const MapCryptoStorage::BadValue&)
            {
                return;
            }
            storage.Save();
            Check(MapCryptoStorage(file, false).GetField("value") == value);
        }
    } // namespace
} // namespace MapCryptoStorageFuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace MapCryptoStorageFuzzing;

    MakeFatalAFinding();
    static const ScratchDir g_dir("MapCryptoStorageFuzz");

    if (size > static_cast<std::size_t>(1) << 16)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try
    {
        LoadSaveLoad(g_dir, bytes);
        SetSaveGet(g_dir, bytes);
    }
    catch (...)
    {
        std::abort();
    }
    return 0;
}
