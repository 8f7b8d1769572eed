/*
 * Reads a state file's bytes and decodes them with the store's own decoder, so diagnostic commands
 * see the state the program would.
 */
#include "cli/state_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "store/internal.h"

namespace borvanek::cli {

model::AppState ReadStateFile(const std::string& path) {
  std::ifstream in(base::PathFromUTF8(path), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The open decides here; a file that opens but is empty still goes to the decoder.
  if (!in) {
    std::fprintf(stderr, "warning: cannot read %s; using the default state\n", path.c_str());
    return model::NewAppState();
  }
  auto decoded = store::decode(bytes.str());
  if (!decoded) {
    std::fprintf(stderr, "warning: %s is not a state file (%s); using the default state\n",
                 path.c_str(), decoded.error().what().c_str());
    return model::NewAppState();
  }
  return std::move(*decoded);
}

}  // namespace borvanek::cli
