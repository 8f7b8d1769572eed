// borvanek-cli engine-config STATE_FILE [LOG_PATH]: the engine configuration that connecting
// with this state file would start the engine with, byte for byte.
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/state_file.h"
#include "engineconf/engineconf.h"
#include "model/model.h"

namespace borvanek::cli {

int EngineConfig(const Args& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: borvanek-cli engine-config STATE_FILE [LOG_PATH]\n");
    return 2;
  }
  model::AppState state = ReadStateFile(args[0]);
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
