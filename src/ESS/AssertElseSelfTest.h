#pragma once

// The self-test of the soft checks (ESS/AssertElse.h): a null result, a
// fall-back throw and an ignored result after a failed check, and every
// Process overload, twice.
//
// It has no result of its own. Under the hook installed at load the first
// failed check ends the process through the fatal path ("Assertion 'index <
// m_list.size()' failed at '...'; info 'bad index 1 for size 1'"). A caller
// that wants to watch it installs an AssertElse::IHook that disables
// assertions first: the hook then receives each failure, and the run ends
// with ESS::NoReturnException "No return!". Exported from libSonvale; nothing
// inside calls it.

namespace ESS
{
    [[noreturn]] void RunEssAssertElseTests();
}
