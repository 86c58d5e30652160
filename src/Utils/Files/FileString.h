#pragma once

// Whole files as narrow text: the bytes are read and written unchanged (no
// line-end translation, zero bytes kept). Stateless; callable from any thread.
// Failures are routine results, never exceptions.

#include <string>

namespace Utils
{
    // The file's whole content, or the empty text when it cannot be opened (a
    // missing file and an empty one look the same).
    std::string StringWithContentsOfFile(const std::string& path);

    // Creates or truncates the file and writes the text. True only when
    // opening, writing and closing all succeeded; a partial file may remain.
    bool StringToFile(const std::string& path, const std::string& text);
}
