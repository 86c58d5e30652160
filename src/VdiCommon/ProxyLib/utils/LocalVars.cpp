/*
 * Finds the loader's folder once, at construction, and loads the plug-in from it.
 */
#include "VdiCommon/ProxyLib/utils/LocalVars.h"

#include "VdiCommon/ProxyLib/utils/SoLoader.h"
#include "VdiCommon/ProxyLib/utils/pathutils.h"

namespace
{
    const char c_targetLibName[] = "libSonvale.so";
}

LocalVars::LocalVars() : m_moduleDir(Utils::GetParentPath(Utils::PathToCanonical(Utils::GetOwnLibraryPath())))
{
}

std::string LocalVars::GetModuleDirPath() const
{
    return m_moduleDir;
}

SoLoader* LocalVars::LoadTargetLib()
{
    // An empty folder gives "/libSonvale.so", whose slash still keeps dlopen from searching.
    return new SoLoader(m_moduleDir + "/" + c_targetLibName);
}
