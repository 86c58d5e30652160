// Boost reports its failed assertions here (BOOST_ENABLE_ASSERT_HANDLER is
// defined for every target): they are broken invariants like our own.

#include <string>

#include <boost/assert.hpp>

#include "ESS/Assert.h"

namespace boost
{
    void assertion_failed(char const* expr, char const* function, char const* file, long line)
    {
        ESS::DoAssert(ESS::ToWide(expr), ESS::CppLocation(file, function, static_cast<int>(line)), true);
    }

    void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line)
    {
        ESS::DoAssert(ESS::ToWide(std::string(expr) + " (" + msg + ")"),
                      ESS::CppLocation(file, function, static_cast<int>(line)), true);
    }
}
