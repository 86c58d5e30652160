#pragma once

// For tests only: while the object lives, the Dell ThinOS roots of the
// application paths lie below a given folder (prefix / "/compat/linux/...")
// instead of at the file system's root, so that a test that pretends to run
// on Dell ThinOS (Platform::OsVersion::ScopedOsTypeOverride) writes into a
// temporary folder. Product code never makes one; without it the roots are
// the fixed texts.
//
// Threads: make and destroy it on the test's thread while no paths are being built.

#include <boost/filesystem/path.hpp>

namespace AppUtils
{
    class ScopedThinOsRootPrefix
    {
    public:
        explicit ScopedThinOsRootPrefix(const boost::filesystem::path& prefix);
        ~ScopedThinOsRootPrefix();

        ScopedThinOsRootPrefix(const ScopedThinOsRootPrefix&) = delete;
        ScopedThinOsRootPrefix& operator=(const ScopedThinOsRootPrefix&) = delete;

    private:
        const boost::filesystem::path m_previous;
    };
}
