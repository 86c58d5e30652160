#pragma once

// A formatter that gives empty texts for everything: the benchmark's
// measure of the path without formatting costs.

#include <string>

#include "QmLogV2/IFormatter.h"

namespace QmLogV2
{
    class NullFormatter : public IFormatter
    {
    public:
        std::wstring Format(const LogRecord&) const override { return std::wstring(); }
        std::wstring Header() const override { return std::wstring(); }
        std::wstring Footer() const override { return std::wstring(); }
    };
}
