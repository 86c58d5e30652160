#pragma once

// What the proxy loader knows about where it runs: its own folder, which is
// where the plug-in `Sonvale` lies, and how to load the plug-in from there.
//
// Threads: made when the loader is loaded; used on the client's thread.

#include <string>

class SoLoader;

class LocalVars
{
public:
    LocalVars();

    // The canonical folder of the loader's own file; empty when unknown.
    std::string GetModuleDirPath() const;

    // Loads the plug-in by its absolute path in the module folder, so no
    // other library of that name on the search path is taken. Throws
    // std::runtime_error with dlerror's text on failure. The caller owns the
    // result.
    SoLoader* LoadTargetLib();

private:
    std::string m_moduleDir;
};
