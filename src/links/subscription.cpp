#include "base/text.h"
#include "links/internal.h"

namespace borvanek::links {

bool isNewline(char32_t r) {
  switch (r) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

Subscription ParseSubscription(std::string_view body) {
  std::string decoded;
  std::string_view text = body;
  if (decodeBase64(base::TrimSpace(body), decoded) && decoded.find("://") != std::string::npos) {
    text = decoded;
  }

  Subscription out;
  auto take = [&](std::string_view line) {
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) return;
    line = line.substr(b, line.find_last_not_of(" \t") - b + 1);
    if (line.starts_with('#') || line.starts_with("//")) return;
    if (auto node = Parse(line)) {
      out.nodes.push_back(std::move(*node));
    } else {
      out.rejected.emplace_back(line);
    }
  };
  // Lines are cut at the separators on the original bytes, so invalid UTF-8 inside a line
  // reaches the parser unchanged.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    base::Decoded d = base::DecodeRune(text, i);
    if (isNewline(d.rune)) {
      if (i > start) take(text.substr(start, i - start));
      start = i + d.size;
    }
    i += d.size;
  }
  if (text.size() > start) take(text.substr(start));
  return out;
}

}  // namespace borvanek::links
