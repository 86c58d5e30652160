#pragma once

#include <string>

#include "QmLogV2/LogRecord.h"
#include "Utils/Base/BasicInterface.h"

namespace QmLogV2
{
    // Turns a record into the text one output device writes, without a line
    // end. Called by the root under its mutex, one record at a time; may be
    // shared by several directions.
    class IFormatter : public Utils::IBasicInterface
    {
    public:
        virtual std::wstring Format(const LogRecord& record) const = 0;
        // Written once to a device that is new in a direction change (when not empty).
        virtual std::wstring Header() const = 0;
        virtual std::wstring Footer() const = 0;
        // Description for direction listings.
        virtual std::wstring Info() const { return std::wstring(); }
    };
}
