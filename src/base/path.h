// Paths from and to UTF-8 text. Every name the program handles as text (console arguments,
// configuration values, messages) is UTF-8, but a std::filesystem::path made from a narrow
// string on Windows reads it in the ANSI code page, and path::string() writes that code page:
// a Cyrillic folder name would turn into question marks or mojibake. These two go through
// char8_t, which the library converts to and from the system's own (wide) form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace borvanek::base {

inline std::filesystem::path PathFromUTF8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string PathToUTF8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace borvanek::base
