// Pieces of the loopback web shell, open to its tests and fuzz target.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace borvanek::shell::web::internal {

inline constexpr std::size_t kMaxHead = 16 * 1024;
inline constexpr std::size_t kMaxBody = 1024 * 1024;

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Reads the request line and the header lines (the text before the empty line) into `req`,
// and the announced body length into `length`. Returns 0, or the status to refuse the request
// with: 400 for anything malformed, a repeated header, or a chunked body; 413 for a body over
// kMaxBody.
int parseHead(std::string_view head, Request& req, std::size_t& length);

}  // namespace borvanek::shell::web::internal
