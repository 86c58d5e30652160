#pragma once

// Utils::CompressedFile writes a gzip-compressed copy of one file: one gzip
// member with default parameters (no name, no comment, time 0) that holds
// the source's bytes.
//
// One thread at a time. A source or destination that cannot be opened, or a
// copy that fails, throws FileError naming the path.

#include <string>

#include "ESS/Exception.h"

namespace Utils
{
    class CompressedFile
    {
    public:
        class FileError : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        CompressedFile(const std::wstring& source, const std::wstring& dest);

        // Replaces the destination. The flag is only kept.
        void MakeDest(bool flag);

    private:
        std::wstring m_source;
        std::wstring m_dest;
        bool m_flag;
    };
} // namespace Utils
