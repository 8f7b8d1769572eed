// borvanek-cli view STATE_FILE: the whole view the page would draw for this state while
// disconnected, as the application's State method returns it.
#include "app/view.h"

#include <cstdio>

#include "cli/commands.h"
#include "cli/state_file.h"
#include "model/json.h"

namespace borvanek::cli {

int View(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: borvanek-cli view STATE_FILE\n");
    return 2;
  }
  model::AppState state = ReadStateFile(args[0]);
  app::View view =
      app::BuildView({.state = state, .status = app::kDisconnected, .now = base::Now()});
  std::string text = model::Indented(app::ToJSON(view));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace borvanek::cli
