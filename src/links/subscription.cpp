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

namespace {

// True when white space stands between two other characters: the trimmed body then holds white
// space, which a Base64 body never does. A list of links shows this at its first line break,
// so the Base64 test costs nothing for plain bodies instead of a pass over all of them.
bool spaceInside(std::string_view body) {
  bool text = false, gap = false;
  for (std::size_t i = 0; i < body.size();) {
    base::Decoded d = base::DecodeRune(body, i);
    if (!base::IsSpace(d.rune)) {
      if (gap) return true;
      text = true;
    } else if (text) {
      gap = true;
    }
    i += d.size;
  }
  return false;
}

}  // namespace

Subscription ParseSubscription(std::string_view body, std::size_t maxNodes) {
  std::string decoded;
  std::string_view text = body;
  if (!spaceInside(body) && decodeBase64(base::TrimSpace(body), decoded) &&
      decoded.find("://") != std::string::npos) {
    text = decoded;
  }

  // Nothing is reserved from counted separators: a body of blank lines would reserve room
  // for millions of servers that never come.
  Subscription out;
  // false once the bound is reached and another entry line shows up: the parse ends there.
  auto take = [&](std::string_view line) {
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) return true;
    line = line.substr(b, line.find_last_not_of(" \t") - b + 1);
    if (line.starts_with('#') || line.starts_with("//")) return true;
    if (out.nodes.size() >= maxNodes) {
      out.truncated = true;
      return false;
    }
    if (auto node = Parse(line)) {
      out.nodes.push_back(std::move(*node));
    } else if (out.rejected.size() < maxNodes) {
      out.rejected.emplace_back(line);
    }
    return true;
  };
  // Lines are cut at the separators on the original bytes, so invalid UTF-8 inside a line
  // reaches the parser unchanged. ASCII bytes other than the four separators among them are
  // skipped without decoding, which is most of every body.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && (c > 0x0D || c < 0x0A)) {
      ++i;
      continue;
    }
    base::Decoded d = base::DecodeRune(text, i);
    if (isNewline(d.rune)) {
      if (i > start && !take(text.substr(start, i - start))) return out;
      start = i + d.size;
    }
    i += d.size;
  }
  if (text.size() > start) take(text.substr(start));
  return out;
}

}  // namespace borvanek::links
