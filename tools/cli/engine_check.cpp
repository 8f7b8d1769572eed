// borvanek-cli engine-check CONFIG_FILE: whether the engine accepts a configuration document,
// checked as a connect would (load, create the instance with the data files built into the
// program, then judge the outbounds as the start does), without starting anything: nothing on
// the machine changes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "cli/commands.h"
#include "engine/engine.h"

namespace borvanek::cli {

int EngineCheck(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: borvanek-cli engine-check CONFIG_FILE\n");
    return 2;
  }
  std::ifstream in(base::PathFromUTF8(args[0]), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", args[0].c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto config = engine::Load(text.str());
  if (!config) {
    std::fprintf(stderr, "error: %s\n", config.error().message.c_str());
    return 1;
  }
  // The built-in data files, not whatever folder the environment names.
#ifdef _WIN32
  _putenv_s(engine::kAssetsVariable, "");
#else
  unsetenv(engine::kAssetsVariable);
#endif
  engine::Config copy = *config;
  auto instance = engine::Create(std::move(*config));
  if (!instance) {
    std::fprintf(stderr, "error: %s\n", instance.error().message.c_str());
    return 1;
  }
  if (auto st = engine::Check(copy); !st) {
    std::fprintf(stderr, "error: %s\n", st.error().message.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace borvanek::cli
