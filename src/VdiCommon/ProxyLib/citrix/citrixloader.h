#pragma once

// The proxy loader `Sonshim`: the client's virtual-driver entry points
// `DriverOpen` ... `DriverGetLastError` (declared with the glue), each
// forwarded to the plug-in `Sonvale`'s `DOpen` ... `DGetLastError`. The
// plug-in is loaded at the first call and never unloaded. A load that fails
// (no plug-in, or one that lacks any of those names) is not tried again: that
// call and every later one answer CLIENT_ERROR_NO_DRIVER_OBJECT, as the
// plug-in's own entry points do without a driver object.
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

// The loaded plug-in, or null when it could not be loaded. The first call
// extends LD_LIBRARY_PATH with the loader's folder (the media bridge started
// later inherits it; this process read the variable at its start), loads
// the plug-in and checks that it exports every name forwarded to; a
// std::exception of those steps is logged as TryExec logs it (a plug-in
// without a name is unloaded again), and every later call answers null at
// once, leaving the environment alone.
SoLoader* LoadTargetLibrary();

// One record of the loader's own log; nothing unless the marker file
// "debug.mode" lay beside the loader when the process wrote its first record.
void Log(const std::string& text);
