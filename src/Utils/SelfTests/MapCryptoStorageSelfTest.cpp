/*
 * Checks that fields saved to a MapCryptoStorage file are found when it is opened again. Three
 * storage objects use the same path in turn: the first saves one field, the second reads it and
 * adds another, and the third reads both. A static AppEntryItem registers the test by name.
 */
#include <string>

#include <boost/filesystem/path.hpp>

#include "ESS/TutAssert.h"
#include "Utils/App/AppEntry.h"
#include "Utils/Formats/MapCryptoStorage.h"
#include "Utils/SelfTests/SelfTests.h"

namespace Utils
{
    int StorageTest(const ArgStringList&)
    {
        // A Windows path on purpose: elsewhere it names one file in the
        // working folder, backslashes included.
        const boost::filesystem::path path("C:\\Tmp\\InstStorage.txt");
        const std::string url1 = "www.url.ru1";
        const std::string url2 = "www.url.ru2";
        const std::string id1 = "1234";
        const std::string id2 = "968768";

        {
            // The test does not delete the file, so a later run can start with both fields already
            // in it.
            MapCryptoStorage storage(path, true);
            storage.SetField(url1, id1);
            storage.Save();
        }
        {
            MapCryptoStorage storage(path, true);
            TUT_ASSERT(storage.GetField(url1) == id1);
            storage.SetField(url2, id2);
            storage.Save();
        }
        {
            MapCryptoStorage storage(path, true);
            // The first field is read once more to show that the second Save kept it beside the
            // new one.
            TUT_ASSERT(storage.GetField(url1) == id1);
            TUT_ASSERT(storage.GetField(url2) == id2);
        }
        return 0;
    }

    namespace
    {
        const AppEntryItem g_storageTestEntry("MapCryptoStorage", &StorageTest, true);
    }
}
