#pragma once

// The "LOGZ" file format shared by the scrambled log file and its decoder.
// Internal to the log outputs.
//
// A file is the eight header bytes "LOGZ" 20 10 AB 01, then every record's
// UTF-8 text and CR LF, each byte XORed with the next byte of one key stream.
// The key stream is the top byte of each output of an MT19937 generator
// seeded with c_scramblerSeed; it starts fresh at offset 8 of every file and
// runs on across records. One fixed seed for every file: this hides the text
// from a casual look, it does not protect it.
//
// A StreamTransform belongs to one writer or decoder; no lock.
//
// Fatal: BlockProcess with a null pointer ("p != 0") or no bytes ("count > 0").

#include <cstddef>
#include <cstdint>
#include <random>

#include "Utils/Memory/ByteArray.h"

namespace QmLogV2
{
    namespace Detail
    {
        constexpr std::size_t c_logzHeaderSize = 8;
        // "LOGZ" and the version 0x2010AB01, big-endian.
        constexpr std::uint8_t c_logzHeader[c_logzHeaderSize] = {'L', 'O', 'G', 'Z', 0x20, 0x10, 0xAB, 0x01};
        constexpr std::size_t c_logzMagicSize = 4;

        // Part of the file format: writers and decoders of every version use it.
        constexpr std::uint32_t c_scramblerSeed = 0x6C6F677A;

        class StreamTransform
        {
        public:
            StreamTransform() : m_generator(c_scramblerSeed) {}

            // The count bytes at p XORed with the next count key bytes.
            Utils::ByteArray BlockProcess(const void* p, std::size_t count);

        private:
            std::mt19937 m_generator;
        };
    }
}
