// borvanek-cli subscription FILE: the servers and rejected lines a subscription body yields.
// borvanek-cli fetch TEXT: the real fetch of a key or link, as an import runs it.
#include "subscription/subscription.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/path.h"
#include "cli/commands.h"
#include "links/links.h"
#include "model/json.h"

namespace borvanek::cli {
namespace {

void Print(const model::ordered_json& j) {
  std::string text = model::Indented(j);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

model::ordered_json Nodes(const std::vector<model::ProxyNode>& nodes) {
  model::ordered_json out = model::ordered_json::array();
  for (const model::ProxyNode& n : nodes) out.push_back(model::ToJSON(n));
  return out;
}

}  // namespace

int Subscription(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: borvanek-cli subscription FILE (or - for standard input)\n");
    return 2;
  }
  std::string body;
  if (args[0] == "-") {
    body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(base::PathFromUTF8(args[0]), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "error: cannot read %s\n", args[0].c_str());
      return 1;
    }
    std::ostringstream all;
    all << in.rdbuf();
    body = all.str();
  }
  links::Subscription parsed = links::ParseSubscription(body);
  model::ordered_json out;
  out["nodes"] = Nodes(parsed.nodes);
  out["rejected"] = parsed.rejected;
  Print(out);
  return 0;
}

int Fetch(const Args& args) {
  // --ca and --key-server point this diagnostic at a test server; the program itself always
  // uses the key servers it was built with.
  subscription::Config config = subscription::DefaultConfig();
  std::vector<std::string> keyServers;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--ca" || args[i] == "--key-server") && i + 1 < args.size()) {
      (args[i] == "--ca" ? config.caFile : keyServers.emplace_back()) = args[i + 1];
      ++i;
    } else {
      texts.push_back(args[i]);
    }
  }
  if (texts.size() != 1) {
    std::fprintf(stderr,
                 "usage: borvanek-cli fetch KEY_OR_LINK [--ca FILE] [--key-server URL]...\n");
    return 2;
  }
  if (!keyServers.empty()) config.keyServers = keyServers;
  auto result = subscription::Fetch(subscription::Limit::After(subscription::kFetchTimeLimit),
                                    texts[0], config);
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().message.c_str());
    return 1;
  }
  model::ordered_json out;
  out["nodes"] = Nodes(result->Nodes);
  out["info"] = model::ToJSON(result->Info);
  Print(out);
  return 0;
}

}  // namespace borvanek::cli
