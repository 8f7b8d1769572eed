// borvanek-cli engine-config STATE_FILE [LOG_PATH]: the engine configuration that connecting
// with this state file would start the engine with, byte for byte.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/commands.h"
#include "engineconf/engineconf.h"
#include "model/model.h"
#include "store/internal.h"

namespace borvanek::cli {

int EngineConfig(const Args& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: borvanek-cli engine-config STATE_FILE [LOG_PATH]\n");
    return 2;
  }
  // Like the program at start-up: a file that cannot be read or decoded gives the default
  // state, which has no servers. Say so, since the result would otherwise puzzle.
  model::AppState state = model::NewAppState();
  std::ifstream in(args[0], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "warning: cannot read %s; using the default state\n", args[0].c_str());
  } else if (auto decoded = store::decode(bytes.str())) {
    state = std::move(*decoded);
  } else {
    std::fprintf(stderr, "warning: %s is not a state file (%s); using the default state\n",
                 args[0].c_str(), decoded.error().what().c_str());
  }

  auto text = engineconf::JSON(model::ConnectionNodes(state), state.Options,
                               engineconf::WindowsTun(args.size() > 1 ? args[1] : ""));
  if (!text) {
    std::fprintf(stderr, "error: %s\n", text.error().what().c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

}  // namespace borvanek::cli
