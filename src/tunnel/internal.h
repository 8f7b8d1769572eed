// The runtime's inner steps, exposed for its tests.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "engine/engine.h"

namespace borvanek::tunnel {

// Writes bytes to path only when the file's content differs, through path + ".tmp".
base::Status writeIfChanged(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Writes the adapter driver's library next to the executable where the platform needs one
// (Windows: wintun.dll). On Linux the adapter driver is part of the kernel: nothing to write.
base::Status prepareDriver();

// Loads the configuration and creates an instance; the texts of these two steps get no
// Russian prefix.
base::Result<std::unique_ptr<engine::Instance>> newInstance(const std::string& configuration,
                                                            const std::filesystem::path& assets);

// The folder the last PrepareAssets filled (empty before the first).
std::filesystem::path preparedAssets();

// Rewords a start failure for the user.
base::Error explain(const base::Error& error);

inline constexpr char kCreatePrefix[] = "create engine instance: ";

}  // namespace borvanek::tunnel
