// Share links and subscription bodies come from the network: no input may crash the parser,
// and whatever parses must carry a well-formed identifier and survive the state file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "links/links.h"
#include "model/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto node = borvanek::links::Parse(text)) {
    if (node->ID.size() != 24) std::abort();
    std::string json = borvanek::model::Indented(borvanek::model::ToJSON(*node));
    borvanek::model::ProxyNode back;
    if (!borvanek::model::ReadJSON(json, back)) std::abort();
  }
  borvanek::links::ParseSubscription(text);
  return 0;
}
