/*
 * Times a start-up stage with the steady clock and writes the result to one lazily created log
 * node. LoadingStage runs the callable first, formats the text through LoadingStageText and only
 * then asks for the node.
 */
#include "AppUtils/AppLoadingLog.h"

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"

namespace AppUtils
{
    QmLogV2::Log& AppLoadingLog()
    {
        // Never freed: stages may be logged until the process ends.
        static QmLogV2::Log* const log =
            new QmLogV2::Log(QmLogV2::RootNode(), "Loading", false, QmLogV2::ChildrenDetach::Forbidden);
        return *log;
    }

    std::string LoadingStageText(const std::string& name, std::chrono::steady_clock::duration elapsed)
    {
        // Integer division drops the fraction: 12,999,999 ns gives 12, and anything under
        // 1,000,000 ns gives 0.
        const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
        return fmt::format("state '{}' time {} ms", name, ms);
    }

    void LoadingStage(const std::string& name, const std::function<void()>& f)
    {
        ESS_ASSERT(!name.empty() && f);
        const auto begin = std::chrono::steady_clock::now();
        f();
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        AppLoadingLog().Put(LoadingStageText(name, elapsed).c_str(), QmLogV2::g_info);
    }
}
