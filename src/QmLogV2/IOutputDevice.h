#pragma once

#include <string>

#include "Utils/Base/BasicInterface.h"

namespace QmLogV2
{
    // Writes one formatted record text (empty texts included). Called by the
    // root under its mutex, one record at a time; may stand in several
    // directions. Anything it logs is queued and written after the current record.
    class IOutputDevice : public Utils::IBasicInterface
    {
    public:
        virtual void Write(const std::wstring& text) = 0;
        // Description for direction listings.
        virtual std::wstring Info() const { return std::wstring(); }
    };
}
