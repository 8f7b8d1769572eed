// borvanek-cli country NAME: the route and the title that the server list shows for a server
// of that name, as one JSON object: {"entry": "RU", "exit": "DE", "title": "Россия → Германия"}.
// An entry or exit that the name does not give is null; the title of a name without a country
// falls back to the host "host.invalid" when nothing of the name is left.
#include "country/country.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/commands.h"

namespace borvanek::cli {
namespace {

std::string codeOrNull(const std::string& code) {
  return code.empty() ? "null" : nlohmann::json(code).dump();
}

}  // namespace

int Country(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: borvanek-cli country NAME\n");
    return 2;
  }
  model::ProxyNode node;
  node.Name = args[0];
  node.Host = "host.invalid";
  country::RouteCodes route = country::Route(node.Name);
  std::string title = nlohmann::json(country::DisplayName(node))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string text = "{\"entry\": " + codeOrNull(route.Entry) +
                     ", \"exit\": " + codeOrNull(route.Exit) + ", \"title\": " + title + "}\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace borvanek::cli
