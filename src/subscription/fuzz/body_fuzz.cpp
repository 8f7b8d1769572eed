// Subscription bodies come from the network: no body may crash the splitter, every server it
// yields carries a well-formed identifier, and wrapping a body in Base64 changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "links/links.h"

namespace {

bool SameResult(const borvanek::links::Subscription& a, const borvanek::links::Subscription& b) {
  if (a.rejected != b.rejected || a.nodes.size() != b.nodes.size()) return false;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    if (!(a.nodes[i] == b.nodes[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto plain = borvanek::links::ParseSubscription(body);
  for (const auto& node : plain.nodes) {
    if (node.ID.size() != 24 || node.ID.find_first_not_of("0123456789abcdef") != std::string::npos)
      std::abort();
  }
  for (const auto& line : plain.rejected) {
    if (line.empty() || line.size() > size) std::abort();
  }
  // A body holding "://" is not Base64 itself, so its Base64 form must split the same way.
  if (body.find("://") != std::string_view::npos) {
    auto wrapped = borvanek::links::ParseSubscription(borvanek::base::EncodeBase64(body));
    if (!SameResult(plain, wrapped)) std::abort();
  }
  return 0;
}
