#pragma once

// Where the log root reads the option LogQmLogTrimm ("head/tail") from. The
// application configuration installs a provider once it exists; without one
// the option is absent and the root leaves trimming as it is.
// Any thread; one mutex guards the provider (it is called outside that mutex).

#include <functional>
#include <string>

#include <boost/optional.hpp>

namespace AppUtils
{
    using LogTrimmOptionProvider = std::function<std::string()>;

    // An empty provider means that no configuration exists.
    void SetLogTrimmOptionProvider(const LogTrimmOptionProvider& provider);

    // None while no provider is set.
    boost::optional<std::string> LogTrimmOption();
}
