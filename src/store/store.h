// The per-user folder and the state file in it. The state file is rewritten whole on every
// save, through a flushed temporary file and a rename, so that a crash or power loss leaves
// either the old or the new state, never a mix.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "model/model.h"

namespace borvanek::store {

// The per-user folder "Borvanek" under the system's per-user configuration folder
// ($XDG_CONFIG_HOME or ~/.config; on Windows the roaming application data), or under the
// temporary folder when the system names none. The folder is created if missing; the path is
// returned even when creating it failed. Computed afresh on every call.
std::filesystem::path Dir();
// The same under a given configuration folder (for tests and tools).
std::filesystem::path Dir(const std::filesystem::path& configRoot);

// Reads "state.json" of the per-user folder. A missing, unreadable or broken file gives the
// default state; a broken one is first kept beside it as "state.json.broken" (when the folder
// allows), so that the next save does not destroy the user's servers.
model::AppState Load();
model::AppState Load(const std::filesystem::path& dir);

// Writes the state as indented JSON to "state.json" of the per-user folder.
base::Status Save(const model::AppState& state);
base::Status Save(const model::AppState& state, const std::filesystem::path& dir);

}  // namespace borvanek::store
