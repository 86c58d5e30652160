#pragma once

// Turns UTF-16 code units into wide (UTF-32) characters one unit at a time,
// for readers that take their units from a stream: a high surrogate followed
// by a low one is one character, every other unit is itself. What becomes of
// a surrogate without its partner is the reader's choice: kept as that unit
// (the text travels unchanged) or U+FFFD.
//
//     Utils::Utf16Decoder decoder(text, Utils::Utf16Decoder::ReplaceLoneSurrogates);
//     for (char16_t unit : units)
//         decoder.Add(unit);
//     decoder.Finish();
//
// Threads: one decoder per thread at a time. Nothing is fatal.

#include <string>

namespace Utils
{
    class Utf16Decoder
    {
    public:
        enum LoneSurrogates
        {
            KeepLoneSurrogates,
            ReplaceLoneSurrogates
        };

        // Appends to out, which must outlive the decoder.
        Utf16Decoder(std::wstring& out, LoneSurrogates lone) : m_out(out), m_lone(lone) {}

        Utf16Decoder(const Utf16Decoder&) = delete;
        Utf16Decoder& operator=(const Utf16Decoder&) = delete;

        // A high surrogate waits for the next unit before anything is appended.
        void Add(char16_t unit);
        // After the last unit: a high surrogate still waiting has no partner.
        void Finish();

    private:
        void AddLone(char16_t unit);

        std::wstring& m_out;
        const LoneSurrogates m_lone;
        char16_t m_high = 0; // the waiting high surrogate, 0 when none
    };
}
