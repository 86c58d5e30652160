#pragma once

#include <string>

// The crash text of the Assert, std and ESS crashes, and the forms it takes.
inline const wchar_t* const c_crashTextWide = L"Русский Winter is coming...";
inline const char* const c_crashTextUtf8 = u8"Русский Winter is coming...";

// A wide text as the exit path writes it to stderr: the low byte of each
// character (the Cyrillic letters come out as " CAA:89").
inline std::string CrashStderrForm(const std::wstring& text)
{
    std::string res;
    for (const wchar_t c : text)
        res.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
    return res;
}

// Crasher::Info() of a crasher with the message thread "iCore" added.
inline const char* const c_crasherInfo = "threads:\n"
    "  ''   -- for current thread\n"
    "  '+u' -- for start new unprotected thread\n"
    "  '+p' -- for start new protected   thread\n"
    "  '+r' -- for start new raw thread (QThread)\n"
    "  'iCore'\n"
    "\n"
    "crash types:\n"
    "  Assert\n"
    "  AV\n"
    "  std\n"
    "  ESS\n"
    "  UDT\n"
    "  InsideQt\n"
    "  StackOverflow\n"
    "  LogAlive\n"
    "  OutOfMem\n"
    "  DoubleOutOfMem\n";
