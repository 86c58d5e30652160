#pragma once

// For tests only: makes the process report another OS type (Windows, macOS,
// Linux or Dell ThinOS) through OsVersion and its IsOS... queries while the
// object lives, so that code with per-OS branches can be tested on this
// machine. Product code never makes one.
//
//     const Platform::OsVersion::ScopedOsTypeOverride thin(Platform::OsVersionInfo::osDellThin);
//
// Only the OS type changes; the other fields keep the kernel's reading.
// Overrides nest; each puts back the type that was in force before it.
//
// Threads: make and destroy it on the test's thread while no other thread
// asks for the OS type (the type itself is read atomically).

#include "Platform/OsVersion.h"

namespace Platform
{
    class OsVersion::ScopedOsTypeOverride
    {
    public:
        explicit ScopedOsTypeOverride(OsVersionInfo::OsType osType);
        ~ScopedOsTypeOverride();

        ScopedOsTypeOverride(const ScopedOsTypeOverride&) = delete;
        ScopedOsTypeOverride& operator=(const ScopedOsTypeOverride&) = delete;

    private:
        const int m_previous;
    };
}
