// Reading a state file for the diagnostic commands, the way the program reads its own.
#pragma once

#include <string>

#include "model/model.h"

namespace borvanek::cli {

// The state the program would start with from this file: the defaults when the file cannot be
// read or decoded (said on standard error, since the result would otherwise puzzle). Unlike the
// program, it never writes a copy of a broken file beside it.
model::AppState ReadStateFile(const std::string& path);

}  // namespace borvanek::cli
