// Builds the engine configuration from the bytes of a state file, and checks that the text
// written is JSON that reads back to the document built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engineconf/engineconf.h"
#include "engineconf/internal.h"
#include "model/json.h"
#include "model/model.h"

using namespace borvanek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  model::AppState state = model::NewAppState();
  if (!model::ReadJSON(text, state)) return 0;
  const engineconf::TunSettings tun = engineconf::WindowsTun("engine.log");

  for (const auto& nodes : {model::ConnectionNodes(state), state.Nodes}) {
    auto doc = engineconf::Config(nodes, state.Options, tun);
    if (!doc) {
      if (doc.error().what().empty()) std::abort();
      continue;
    }
    std::string out = engineconf::serialize(*doc);
    if (!out.starts_with("{\n  \"dns\": {")) std::abort();
    auto back = engineconf::Document::parse(out, nullptr, false);
    // Numbers compare by value, so 1 reads back equal to 1.0 and -0 to -0.0.
    if (back.is_discarded() || back != *doc) std::abort();
  }
  return 0;
}
