/*
 * Reads the active user id out of a logind seat file's text and decides a peer's right to the
 * helper: root always passes, any other peer only when it equals that id.
 */
#include "helper/session.h"

#include "base/text.h"

namespace borvanek::helper {

std::optional<uid_t> ActiveUid(std::string_view text) {
  constexpr std::string_view kKey = "ACTIVE_UID=";
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    auto n = base::ParseInt(line.substr(kKey.size()));
    // The first ACTIVE_UID line decides: an unreadable or out-of-range number, the largest uid_t
    // included, gives nullopt without looking at later lines.
    if (!n || *n < 0 || *n >= std::int64_t{static_cast<uid_t>(-1)}) return std::nullopt;
    return static_cast<uid_t>(*n);
  }
  return std::nullopt;
}

bool Allowed(uid_t peer, std::optional<uid_t> allowed) {
  return peer == 0 || (allowed && peer == *allowed);
}

}  // namespace borvanek::helper
