#pragma once

// Soft checks for the self-tests. Under the default hook a failed check is a
// fatal assertion; a hook that disables assertions instead receives the
// failure text (when it asks for it) and the check returns false.
// The information text is built only when it is needed.

#include <string>

#include <boost/function.hpp>

#include "ESS/CppLocation.h"
#include "Utils/Base/BasicInterface.h"

namespace ESS
{
    namespace AssertElse
    {
        class IHook : public Utils::IBasicInterface
        {
        public:
            virtual bool EnableAssertions() = 0;
            virtual bool NeedInformation(const CppLocation& location) = 0;
            virtual void PutInformation(const std::wstring& text) = 0;
        };

        IHook& GetHook();
        // Installs the hook once; a second call is fatal.
        void SetHook(IHook& hook);

        using InfoFn = boost::function<std::wstring()>;
        bool DoProcess(const char* expression, const CppLocation& location, const InfoFn& info);

        // Narrow text widened byte by byte.
        std::wstring ToStr(const std::string& text);

        bool Process(const char* expression, const CppLocation& location, const char* info);
        bool Process(const char* expression, const CppLocation& location, const std::wstring& info);
        bool Process(const char* expression, const CppLocation& location, const char* format, int value);
        bool Process(const char* expression, const CppLocation& location, const std::string& format, int value);
        bool Process(const char* expression, const CppLocation& location, const wchar_t* format, int value);
        bool Process(const char* expression, const CppLocation& location, const std::wstring& format, int value);
        bool Process(const char* expression, const CppLocation& location, const char* format, unsigned long first,
                     const unsigned long& second);
    }
}
