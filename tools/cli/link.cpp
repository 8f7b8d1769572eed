// borvanek-cli link LINK: the server record a share link yields, as the state file holds it.
#include <cstdio>

#include "cli/commands.h"
#include "links/links.h"
#include "model/json.h"

namespace borvanek::cli {

int Link(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: borvanek-cli link LINK\n");
    return 2;
  }
  auto node = links::Parse(args[0]);
  if (!node) {
    std::fprintf(stderr, "error: %s\n", node.error().message.c_str());
    return 1;
  }
  std::string text = model::Indented(model::ToJSON(*node));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace borvanek::cli
