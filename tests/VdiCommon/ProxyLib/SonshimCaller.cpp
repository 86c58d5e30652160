// sonshim-caller LIB: loads the proxy library LIB as the client does and
// calls its DriverOpen once with empty records; prints "open <status>" and
// exits 0, or prints the failure and exits 1. The proxy's log tests run it
// as a second process.

#include <cstdio>

#include <dlfcn.h>

#include "Citrix/QmVirtChannel/IcaVdApi.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: sonshim-caller LIB\n");
        return 1;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        std::printf("error %s\n", ::dlerror());
        return 1;
    }
    auto open = reinterpret_cast<PVDOPEN>(::dlsym(library, "DriverOpen"));
    if (open == nullptr)
    {
        std::printf("error no DriverOpen\n");
        return 1;
    }
    VD vd{};
    VDOPEN openRecord{};
    unsigned short size = 0;
    std::printf("open %d\n", open(&vd, &openRecord, &size));
    return 0;
}
