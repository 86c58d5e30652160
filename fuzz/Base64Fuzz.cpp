// Fuzz target: the Base64 decoder over arbitrary text, and the encoder over
// the same bytes.
//
// Findings: any fatal assertion or overrun; an exception other than
// DecodeError; a text refused although every character before the first "="
// is in the alphabet or a blank, or accepted although one is not; a result
// whose size does not follow from the count of accepted characters; a
// decoded result that does not encode and decode back to itself; the bytes'
// own encoding not decoding back to them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FatalAsFinding.h"
#include "Utils/Text/Base64.h"

namespace
{
    void Check(bool cond)
    {
        if (!cond)
            std::abort();
    }

    std::string Text(const Utils::ByteArray& ba)
    {
        return ba.IsEmpty() ? std::string() : Utils::ByteArrayToString(ba);
    }

    std::string RoundTrip(const std::string& bytes)
    {
        return Text(
            Utils::Base64::Decode(Utils::Base64::Encode(bytes.data(), static_cast<std::uint32_t>(bytes.size()))));
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MakeFatalAFinding();

    if (size > static_cast<std::size_t>(1) << 20)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::size_t accepted = 0;
    bool foreign = false;
    for (std::size_t i = 0; i < text.size() && text[i] != '=' && !foreign; ++i)
    {
        const char c = text[i];
        if (Utils::base64_chars.find(c) != std::string::npos)
            ++accepted;
        else if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            foreign = true;
    }

    try
    {
        const Utils::ByteArray ba = Utils::Base64::Decode(text);
        Check(!foreign && !ba.IsNull());
        const std::size_t rest = accepted % 4;
        Check(ba.Size() == accepted / 4 * 3 + (rest > 1 ? rest - 1 : 0));
        const std::string bytes = Text(ba);
        Check(RoundTrip(bytes) == bytes);
    }
    catch (const Utils::Base64::DecodeError&)
    {
        Check(foreign);
    }
    catch (...)
    {
        std::abort();
    }

    Check(RoundTrip(text) == text);
    return 0;
}
