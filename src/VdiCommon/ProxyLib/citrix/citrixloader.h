#pragma once

// The proxy loader `Sonshim`: the client's virtual-driver entry points
// `DriverOpen` ... `DriverGetLastError` (declared with the glue), each
// forwarded to the plug-in `Sonvale`'s `DOpen` ... `DGetLastError`. The
// plug-in is loaded at the first call, and again at each later call until a
// load succeeds; it is never unloaded.
//
// Threads: the client calls every entry point on its own thread, one at a
// time; nothing here takes a lock.

#include <functional>
#include <string>

class SoLoader;

// The call's result; a std::exception it throws is logged and answered with
// 0, the success status, so that nothing reaches the client. Other
// exceptions pass on.
int TryExec(std::function<int()> call);

// The loaded plug-in. Before the first successful load, every call extends
// LD_LIBRARY_PATH with the loader's folder (the media bridge started later
// inherits it; this process read the variable at its start) and loads the
// plug-in; throws what those steps throw.
SoLoader* LoadTargetLibrary();

// One record of the loader's own log; nothing unless the marker file
// "debug.mode" lay beside the loader when the process wrote its first record.
void Log(const std::string& text);
