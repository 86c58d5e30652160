#pragma once

// The loading log: the node "R.Loading" for start-up milestones, and the
// timing of one start-up stage into it.
//
//     AppUtils::LoadingStage("config", [&]() { LoadConfig(); });
//     // Info record on R.Loading: "state 'config' time 12 ms"
//
// Threads: AppLoadingLog() may be called first from any thread (one-time
// initialisation); the node is never freed. LoadingStage runs the stage on
// the caller's thread.
//
// Fatal: LoadingStage with an empty name or an empty function
// ("!name.empty() && f").

#include <chrono>
#include <functional>
#include <string>

#include "QmLogV2/Log.h"

namespace AppUtils
{
    QmLogV2::Log& AppLoadingLog();

    // Runs f and logs its duration in whole milliseconds (rounded down). An
    // exception from f leaves here and nothing is logged.
    void LoadingStage(const std::string& name, const std::function<void()>& f);

    // The record LoadingStage writes for a stage that took elapsed.
    std::string LoadingStageText(const std::string& name, std::chrono::steady_clock::duration elapsed);
}
