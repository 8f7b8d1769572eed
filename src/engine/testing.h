// Fault injection for the tests of the engine's failure path; the program never calls it.
#pragma once

#include <string>

#include "engine/engine.h"

namespace borvanek::engine {

// Makes the running instance's I/O loop fail as an unexpected exception in it would (what is
// the exception's text). Nothing happens when the instance is not running.
void FailForTesting(Instance& instance, std::string what);

}  // namespace borvanek::engine
