// Small helpers shared by the section readers.
#include "engine/config/reader.h"

namespace borvanek::engine::config::internal {

// Gives the phrase that error messages put after "not", as in "must be a text, not a list".
// Integer, unsigned and floating values all read as "a number", so a message never tells them
// apart.
std::string TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    case json::value_t::string:
      return "a text";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "a value of another kind";
  }
}

std::string Index(const std::string& where, std::size_t i) {
  return where + "[" + std::to_string(i) + "]";
}

// Bytes are compared unsigned, so space, every control byte and DEL count, while bytes above 0x7f,
// as in UTF-8 text, pass.
bool HasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Unlike rule port lists, 0 is refused here; 70000 gives "port 70000 is out of range 1-65535".
std::uint16_t PortNumber(std::int64_t n, const std::string& where) {
  if (n < 1 || n > 65535) Throw(where, "port " + std::to_string(n) + " is out of range 1-65535");
  return static_cast<std::uint16_t>(n);
}

}  // namespace borvanek::engine::config::internal
