// The messages between the program and its privileged helper on Linux (pure functions; the
// socket code is in socket.h).
//
// Each message is a 4-byte big-endian length and a JSON object of that many bytes. Requests:
//   {"command": "start", "configuration": "<the engine configuration document>"}
//                         the engine runs until a stop, the next start, or the client's close
//                         of this connection (a program that dies takes its tunnel with it)
//   {"command": "stop"}
//   {"command": "hold"}   the reply comes once traffic is held; the hold lasts until the
//                         client closes the connection
//   {"command": "counters"}  what the running engine has carried: the reply has "counters":
//                         {"up": N, "down": N, "idle": milliseconds since the last answer
//                         through the server (-1: none yet), "outbound": "<tag>"}, or no
//                         "counters" when no engine runs
//   {"command": "check"}  asks the running engine's server for an answer now
//   {"command": "measure", "configurations": ["<document>", ...]}
//                         each configuration's server's answer time, measured beside (not
//                         through) a running engine: the reply has "latencies": [N or null, ...]
// Replies: {"ok": true} or {"ok": false, "error": "<text for the user>"}.
// After a start's {"ok": true}, the helper sends at most one more message on that connection,
// should the engine die on its own (the client reads nothing else there):
//   {"event": "failed", "cause": "<why, a short English text>"}
// Nothing else is accepted: an unknown command or field is refused, and no request names a
// file, a folder or a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace borvanek::tunnel::protocol {

// The largest message either side reads; a longer one is refused unread.
inline constexpr std::size_t kMaxMessage = 64u << 20;
// The most configurations one measure request may name (the program keeps at most 1000
// servers).
inline constexpr std::size_t kMaxMeasured = 1000;

enum class Command { kStart, kStop, kHold, kCounters, kCheck, kMeasure };

struct Request {
  Request(Command c = Command::kStop, std::string text = {}, std::vector<std::string> texts = {})
      : command(c), configuration(std::move(text)), configurations(std::move(texts)) {}
  Command command;
  std::string configuration;                // start only
  std::vector<std::string> configurations;  // measure only
};

struct Counts {
  std::int64_t up = 0, down = 0;
  std::int64_t idle = -1;  // milliseconds; -1: no answer yet
  std::string outbound;
};

struct Reply {
  Reply(bool success = true, std::string why = {}) : ok(success), error(std::move(why)) {}
  bool ok;
  std::string error;
  std::optional<Counts> counters;                                     // counters
  std::optional<std::vector<std::optional<std::int64_t>>> latencies;  // measure
};

// The engine started by this connection stopped carrying traffic.
struct Failed {
  std::string cause;
};

std::string Encode(const Request& request);
std::string Encode(const Reply& reply);
std::string Encode(const Failed& event);
base::Result<Request> ParseRequest(std::string_view body);
base::Result<Reply> ParseReply(std::string_view body);
base::Result<Failed> ParseFailed(std::string_view body);

// The 4-byte length prefix of a message of size bytes.
std::string Frame(std::string_view body);
// The length announced by a 4-byte prefix; nullopt when over kMaxMessage.
std::optional<std::size_t> FrameLength(const unsigned char prefix[4]);

// The engine log path the helper gives every configuration it starts (replacing whatever the
// document says: a privileged process never writes where its client points), or removes it
// when log is empty. Fails when the text is not a JSON object.
base::Result<std::string> Confine(std::string_view configuration, const std::string& log);

}  // namespace borvanek::tunnel::protocol
