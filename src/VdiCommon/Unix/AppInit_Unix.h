#pragma once

// What the framework's start-up needs to know of the plug-in on Unix: the
// plug-in library's own path, which stands in for the executable's (the host
// is the ICA client, whose path tells us nothing about our files), and the
// one-argument command line built from it.
//
//     AppStartWithAsyncDest(VdiCommon::AppPath::GetArgc(), VdiCommon::AppPath::GetArgv());
//
// Threads: the path and the argument vector are made once, at the first
// call, under the guard of a function-local static; later calls read them.
//
// Fatal: "!path.empty()" when the dynamic loader cannot name the library
// that holds this code.

#include <string>

namespace VdiCommon
{
    namespace Unix
    {
        // The file name under which the dynamic loader knows the object that
        // holds address; empty when the loader cannot tell.
        std::string GetDynamicLibraryPath(void* address);
    }

    namespace AppPath
    {
        // This library's path, canonical against the current directory (as
        // the loader gave it when that fails).
        const std::string& GetModulePath();
        // { GetModulePath(), null }; the texts live to the end of the process.
        char** GetArgv();
        int GetArgc();
    }

    // "QmSharedUtils <source>: <text>" and a line end on the wide standard
    // error stream.
    void Log(const std::wstring& source, const std::wstring& text);
    // Log(source, ", err " + text).
    void LogError(const std::wstring& source, const std::wstring& text);
}
