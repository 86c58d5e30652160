#pragma once

// Test suites whose tests each need a process of their own: they make
// process-wide objects that live until the process ends (the framework's
// start, the application set-up, a loaded plug-in), so a second test in the
// same process would meet the first one's.
//
// A program run for more than one test (by hand, or whole by CI) runs the
// other tests in its own process and starts itself again for each test of
// such a suite, one after another, with the same arguments but the filter;
// its exit status fails when any of them failed. Run for that one test alone
// (as ctest does in a per-test registration) nothing changes.
//
//     SONVALE_OWN_PROCESS_SUITE(HostedPluginTest);   // at namespace scope
//
// The name is the fixture's: instances of a parameterised suite
// ("LoadModes/HostedPluginTest") and typed suites ("HostedPluginTest/0")
// are covered too.

namespace TestSupport
{
    bool RegisterOwnProcessSuite(const char* suite);

    // The program's test run; main's whole body after InitGoogleTest.
    // originalArgs: argv as main received it, before gtest took its flags.
    int RunTests(int argc, char** originalArgs);
}

#define SONVALE_OWN_PROCESS_SUITE(suite) \
    [[maybe_unused]] static const bool g_ownProcessSuite_##suite = TestSupport::RegisterOwnProcessSuite(#suite)
