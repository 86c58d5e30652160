#pragma once

#include <string>

// The crash text of the Assert, std and ESS crashes, and the forms it takes;
// the exit path writes it to stderr in UTF-8.
inline const wchar_t* const c_crashTextWide = L"Русский Winter is coming...";
inline const char* const c_crashTextUtf8 = u8"Русский Winter is coming...";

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
