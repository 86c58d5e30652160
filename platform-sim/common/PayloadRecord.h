#pragma once

// The exact bytes a stand-in exchanged with its peer, for a test to compare
// with what the other end of the relay saw: one line a block,
//   out <hex>      bytes it sent
//   in <hex>       bytes it received
// with <hex> as Utils::ByteArray::ToString writes it ("0a ff 01"). Each line
// is flushed at once, so a process that ends with _exit leaves them all.
//
// Threads: one thread writes at a time (the owner's message thread).

#include <fstream>
#include <stdexcept>
#include <string>

#include "Utils/Memory/ByteArray.h"

namespace PlatformSim
{
    class PayloadRecord
    {
    public:
        // Records nothing.
        PayloadRecord() = default;

        // Empties or creates the file; throws std::runtime_error when it
        // cannot be written.
        explicit PayloadRecord(const std::string& path) : m_file(path, std::ios::trunc)
        {
            if (!m_file)
                throw std::runtime_error("cannot write " + path);
        }

        PayloadRecord(const PayloadRecord&) = delete;
        PayloadRecord& operator=(const PayloadRecord&) = delete;

        bool IsOn() const { return m_file.is_open(); }

        void Out(const Utils::ByteArray& bytes) { Write("out ", bytes); }
        void In(const Utils::ByteArray& bytes) { Write("in ", bytes); }

    private:
        void Write(const char* direction, const Utils::ByteArray& bytes)
        {
            if (IsOn())
                m_file << direction << bytes.ToString() << std::endl;
        }

        std::ofstream m_file;
    };
}
