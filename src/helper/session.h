// Who may use the privileged helper: the user of the active session (pure functions).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace borvanek::helper {

// The seat file logind keeps for the first seat; its "ACTIVE_UID=" line names the user whose
// session is in the foreground.
inline constexpr char kSeatFile[] = "/run/systemd/seats/seat0";

// The ACTIVE_UID of a logind seat file's text; nullopt when it has none (no active session).
std::optional<uid_t> ActiveUid(std::string_view seatFile);

// Whether a peer with this user id may start and stop the engine: root, or the allowed user.
bool Allowed(uid_t peer, std::optional<uid_t> allowed);

}  // namespace borvanek::helper
