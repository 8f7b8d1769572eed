// Tunnel runtime: puts the engine's data files on disk and runs at most one engine instance,
// turning start failures into Russian messages that tell the user what to do.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace borvanek::tunnel {

// Writes geoip.dat and geosite.dat (built into the program) into folder, creating it, and
// points the engine at it. Folder and file errors come back with the system's text.
base::Status PrepareAssets(const std::filesystem::path& folder);

// Starts the engine from the configuration text, replacing an instance that still runs.
// Returns once traffic flows; the error's text is meant for the user.
base::Status Start(const std::string& configuration);

// Closes the running instance, if any, and returns its close error.
base::Status Stop();

}  // namespace borvanek::tunnel
