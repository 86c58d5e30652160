#pragma once

// The built-in self-tests and demonstration runs of the foundation utilities.
// Each sits beside the utility it exercises and is exported from libSonvale;
// nothing inside the plug-in calls them. A failed check throws
// ESS::TutException (see ESS/TutAssert.h) and ends the test; a test that
// returns has passed. The demonstration runs check nothing: they print, or
// extract files, for a person to judge. Run them on one thread.
//
// Further self-tests are members of the classes they test:
// Utils::IniFileParser::UnitTest, Utils::MetaConfig::RunTest and
// Utils::Random::Test.

#include <string>

#include <QString>

#include "Utils/App/ArgStringList.h"
#include "Utils/Base/TaggedValue.h"

namespace Utils
{
    // The named entry "MapCryptoStorage": writes, reopens and rereads
    // "C:\Tmp\InstStorage.txt" (backslashes and all) in the working folder,
    // which keeps the file. Ignores its arguments; returns 0.
    int StorageTest(const ArgStringList& args);

    // ASCII case conversion and its plain-ASCII flag.
    void StringCaseConvTest();
    // Split with and without empty pieces, narrow and wide.
    void SplitTest();
    // The CRC-32 of the bytes 0 to 31.
    void TestRawCrc32();

    // Guarded values, and 64 threads (512 on Windows) counting past 2^32 under one lock.
    void MutexedTest();
    // References from a host: equality, and all of them emptied by the host's end.
    void WeakRefTest();
    // Does nothing.
    void DeletePointerTest();

    namespace Pfr
    {
        // A sample record on standard output, once on one line and once
        // indented with one decimal for doubles, each followed by an empty line.
        void UsageExample();
    }

    // 32 lines of the local date and time ("d.M.yyyy H:mm:ss.zzz"), 200 ms apart.
    void DtCaptureVisualCheck();

    // Extracts into the archive's folder + "/ext" the folders and the JPEG
    // pictures (by name in any letter case, or by the "JFIF" mark at bytes 6
    // to 9 of the first 16); entry names in code page "IBM 866". The
    // extraction's exceptions pass through.
    void RunUnzipTest(const QString& archivePath);
}

// The tagged type of the tagged-value self-test (named entry "TaggedValueTest").
struct TagA;
template <class TTag> using X = Utils::TaggedValue<TTag, std::string>;

// Exported and empty.
void TookA(X<TagA> value);
void Foo();
