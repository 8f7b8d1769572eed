// Pieces of the state store, exposed for its tests and fuzz target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/model.h"

namespace borvanek::store {

inline constexpr const char* kFolderName = "Borvanek";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kTempSuffix = ".tmp";
inline constexpr const char* kBrokenSuffix = ".broken";

// The system's per-user configuration folder, or nothing when it cannot be found.
std::optional<std::filesystem::path> configRoot();

std::filesystem::path statePath(const std::filesystem::path& dir);

// The state that the text of a state file holds, or an error when the text is malformed or of
// the wrong shape.
base::Result<model::AppState> decode(std::string_view text);
// The text of the state file: two-space indentation, no trailing line break.
base::Result<std::string> encode(const model::AppState& state);

}  // namespace borvanek::store
