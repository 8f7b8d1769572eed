// The loopback web shell's request head parser over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/web/internal.h"

// Feeds arbitrary bytes to parseHead as a request head and aborts, so the fuzzer records a crash,
// when the result breaks its contract: a status other than 0, 400 or 413, or, on success, a body
// length over kMaxBody, a target not starting with '/', or a header name that still holds an
// upper-case letter.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  borvanek::shell::web::internal::Request req;
  std::size_t length = 0;
  int refused = borvanek::shell::web::internal::parseHead(head, req, length);
  if (refused != 0 && refused != 400 && refused != 413) std::abort();
  if (refused == 0) {
    if (length > borvanek::shell::web::internal::kMaxBody) std::abort();
    if (req.target.empty() || req.target[0] != '/') std::abort();
    for (const auto& [name, value] : req.headers) {
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') std::abort();  // names are lower-cased
      }
    }
  }
  return 0;
}
