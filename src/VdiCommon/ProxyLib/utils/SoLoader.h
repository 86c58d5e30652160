#pragma once

// One shared library opened by the proxy loader, and its exported names.
//
// The library is opened RTLD_NOW | RTLD_LOCAL: every reference is bound at
// once, so a missing dependency fails the load instead of a later call, and
// nothing it exports joins the process's global scope. That alone does not
// keep its own calls to names the loader exports as well (the `Driver*`
// entry points) inside it; the plug-in is linked -Bsymbolic-functions for that.
// RTLD_DEEPBIND would do it from here, but the sanitizer runtimes refuse it.
//
// Threads: made and used on the client's thread.

#include <string>

class SoLoader
{
public:
    // Throws std::runtime_error with dlerror's text when the library cannot be loaded.
    explicit SoLoader(const std::string& path);
    ~SoLoader();
    SoLoader(const SoLoader&) = delete;
    SoLoader& operator=(const SoLoader&) = delete;

    // The address of the exported name; throws std::runtime_error with
    // dlerror's text when the library has no such name.
    void* operator[](const std::string& name) const;

    // The exported name as a function of type F.
    template <typename F>
    F* GetFunc(const std::string& name) const
    {
        return reinterpret_cast<F*>((*this)[name]);
    }

private:
    void* m_handle;
};
