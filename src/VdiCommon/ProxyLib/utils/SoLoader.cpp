/*
 * Wraps one dlopen handle, turning null results into exceptions that carry dlerror's text.
 */
#include "VdiCommon/ProxyLib/utils/SoLoader.h"

#include <stdexcept>

#include <dlfcn.h>

namespace
{
    std::string SoLoaderError(const std::string& fallback)
    {
        const char* pError = ::dlerror();
        return pError != nullptr ? std::string(pError) : fallback;
    }
}

SoLoader::SoLoader(const std::string& path) : m_handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    // Throwing here skips the destructor, so dlclose never gets a null handle.
    if (m_handle == nullptr)
        throw std::runtime_error(SoLoaderError("cannot load " + path));
}

SoLoader::~SoLoader()
{
    ::dlclose(m_handle);
}

void* SoLoader::operator[](const std::string& name) const
{
    // Clears an older error, so the text reported is this lookup's.
    ::dlerror();
    void* pAddress = ::dlsym(m_handle, name.c_str());
    // A name that exists with a null address throws too, with the fallback text.
    if (pAddress == nullptr)
        throw std::runtime_error(SoLoaderError("no address for " + name));
    return pAddress;
}
