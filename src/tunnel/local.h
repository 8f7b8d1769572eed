// The tunnel runtime in this process: the one engine slot. The Windows program uses it
// directly; on Linux only the privileged helper does (the program asks the helper).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "tunnel/tunnel.h"

namespace borvanek::tunnel::local {

// Starts the engine from the configuration text with the data files of assets (empty: the
// ones the engine's environment variable names, else those built in; the Windows program
// passes the folder PrepareAssets filled), replacing an instance
// that still runs. The error's text is meant for the user. onFailure: see tunnel::Start.
base::Status Start(const std::string& configuration, const std::filesystem::path& assets,
                   std::function<void(std::string cause)> onFailure = {});

// Closes the running instance, if any, and returns its close error.
base::Status Stop();

// Holds traffic (see tunnel::HoldTraffic); holds nest, and the filter goes with the last one.
// Where the platform has no filter of its own here, a hold does nothing.
base::Result<std::unique_ptr<Hold>> HoldTraffic();

// Whether an instance runs.
bool Running();

// As tunnel::Counters, Check and Measure, for the engine of this process.
Figures Counters();
base::Status Check();
std::vector<std::optional<std::chrono::milliseconds>> Measure(
    const std::vector<std::string>& configurations);

}  // namespace borvanek::tunnel::local
