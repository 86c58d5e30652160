#pragma once

#include <string>
#include <vector>

#include "ESS/ExceptionHooks.h"

// Registered while it lives; records the message of every raised exception of
// type T (or derived) that the exception hooks are shown.
template <class T = ESS::BaseException>
class HookLog : public ESS::ExceptionHook
{
public:
    HookLog() { ESS::RegisterHook(this); }
    ~HookLog() override { ESS::UnregisterHook(this); }
    HookLog(const HookLog&) = delete;
    HookLog& operator=(const HookLog&) = delete;

    void Hook(const ESS::BaseException* e) override
    {
        if (dynamic_cast<const T*>(e) != nullptr)
            messages.push_back(e->Message());
    }

    std::vector<std::wstring> messages;
};
