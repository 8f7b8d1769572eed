// Framed messages (tunnel/protocol.h) over a connected Unix stream socket (Linux).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace borvanek::tunnel::protocol {

// The helper's socket when BORVANEK_HELPER_SOCKET does not name another (tests do).
inline constexpr char kDefaultSocket[] = "/run/borvanek-helper.sock";
inline constexpr char kSocketVariable[] = "BORVANEK_HELPER_SOCKET";

base::Status WriteMessage(int fd, std::string_view body);
// Reads one message; an error when the peer closed, sent too much or the socket failed.
base::Result<std::string> ReadMessage(int fd);

}  // namespace borvanek::tunnel::protocol
