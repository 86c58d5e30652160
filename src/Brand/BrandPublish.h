#pragma once

// The brand file's publishing target, section "Publish". Kept for its
// readers; nothing here interprets it.
//
// Failures: no "Publish" section or item (SectionNotFound, ItemNotFound), a
// port that is no unsigned 32-bit number (BadLexicalCast).

#include <cstdint>
#include <string>

namespace Utils
{
    class QtIniFile;
}

namespace Brand
{
    struct BrandPublish
    {
        void Load(const Utils::QtIniFile& file);

        std::string m_publishTo;
        std::uint32_t m_publishToPort = 5080;
    };
} // namespace Brand
