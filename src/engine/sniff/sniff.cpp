/*
 * Finds the host a connection is meant for in its first bytes, from a TLS ClientHello's
 * server_name or from an HTTP/1 request's Host header. Each sniffer answers kFound with a cleaned
 * name, kNeedMore while the bytes so far could still become a match, or kNotThis. Callers feed the
 * growing prefix again after kNeedMore. Sniff tries TLS before HTTP and returns the first name
 * found, and Host runs both. ParseClientHello is also used on the ClientHello that the QUIC
 * sniffer rebuilds from CRYPTO frames.
 */
#include "engine/sniff/sniff.h"

#include <string_view>
#include <vector>

#include "engine/sniff/internal.h"

namespace borvanek::engine::sniff {
namespace {

// Beyond this many bytes a message that has not yielded a name is given up.
constexpr std::size_t kMaxTLS = 64 * 1024;
// An HTTP request whose request line or current header line has not ended within this many bytes
// is given up.
constexpr std::size_t kMaxHTTP = 16 * 1024;

Result NotThis(Protocol p) { return {Status::kNotThis, p, {}}; }
Result NeedMore(Protocol p) { return {Status::kNeedMore, p, {}}; }

// Host names as they may be routed: letters, digits, '-', '_', '.', lower-cased, without a
// trailing dot.
std::optional<std::string> CleanHost(std::string_view s) {
  // Drops one trailing dot, then accepts 1 to 253 characters, lower-casing A-Z and allowing ':'
  // besides the listed characters. "Example.COM." becomes "example.com", while a space or any byte
  // outside ASCII rejects the whole name.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Bounds-checked reader for the ClientHello. Sub hands out a child cursor over the next n bytes
// and steps past them, which confines each nested length-prefixed vector so that a bad inner
// length cannot read past its parent.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> d) : d_(d) {}
  bool U8(std::size_t& v) {
    if (p_ + 1 > d_.size()) return false;
    v = d_[p_++];
    return true;
  }
  bool U16(std::size_t& v) {
    if (p_ + 2 > d_.size()) return false;
    v = static_cast<std::size_t>(d_[p_] << 8 | d_[p_ + 1]);
    p_ += 2;
    return true;
  }
  bool Skip(std::size_t n) {
    if (n > d_.size() - p_) return false;
    p_ += n;
    return true;
  }
  bool Sub(std::size_t n, Cursor& out) {
    if (n > d_.size() - p_) return false;
    out = Cursor(d_.subspan(p_, n));
    p_ += n;
    return true;
  }
  // Done means exactly at the end, so a vector counts as finished only when its entries use up its
  // whole length.
  bool Done() const { return p_ == d_.size(); }
  std::span<const std::uint8_t> Rest() const { return d_.subspan(p_); }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t p_ = 0;
};

}  // namespace

// The server name in a complete ClientHello body (after the 4-byte handshake header).
Result ParseClientHello(std::span<const std::uint8_t> body) {
  Cursor c(body);
  std::size_t n;
  if (!c.Skip(2 + 32)) return NotThis(Protocol::kTLS);                   // version, random
  if (!c.U8(n) || n > 32 || !c.Skip(n)) return NotThis(Protocol::kTLS);  // session id
  if (!c.U16(n) || !c.Skip(n)) return NotThis(Protocol::kTLS);           // cipher suites
  if (!c.U8(n) || !c.Skip(n)) return NotThis(Protocol::kTLS);            // compression
  if (c.Done()) return NotThis(Protocol::kTLS);                          // no extensions
  // Cursors made over body are placeholders that Sub replaces before they are read.
  Cursor exts(body);
  if (!c.U16(n) || !c.Sub(n, exts)) return NotThis(Protocol::kTLS);
  while (!exts.Done()) {
    std::size_t type, len;
    Cursor ext(body);
    // Each extension is stepped over whole by Sub, so skipping one with continue lands on the next
    // extension header.
    if (!exts.U16(type) || !exts.U16(len) || !exts.Sub(len, ext)) return NotThis(Protocol::kTLS);
    if (type != 0) continue;  // server_name
    Cursor list(body);
    if (!ext.U16(len) || !ext.Sub(len, list)) return NotThis(Protocol::kTLS);
    // Only the first host_name entry counts. An SNI list with none, or an empty list, yields
    // kNotThis, and so does a hello without the extension.
    while (!list.Done()) {
      std::size_t nameType, nameLen;
      Cursor name(body);
      if (!list.U8(nameType) || !list.U16(nameLen) || !list.Sub(nameLen, name)) {
        return NotThis(Protocol::kTLS);
      }
      if (nameType != 0) continue;  // host_name
      // The name is the entry's whole payload, checked and lower-cased by CleanHost.
      auto bytes = name.Rest();
      auto host = CleanHost({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      if (!host) return NotThis(Protocol::kTLS);
      return {Status::kFound, Protocol::kTLS, *host};
    }
    return NotThis(Protocol::kTLS);
  }
  return NotThis(Protocol::kTLS);
}

namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Joins the payloads of successive handshake records until the first handshake message is
// complete, then parses it. Returns kNeedMore while a record or the message is still cut short.
Result SniffTLS(std::span<const std::uint8_t> data) {
  // Records of type handshake (22), version 3.x; their payloads joined make the handshake
  // message.
  std::vector<std::uint8_t> handshake;
  std::size_t pos = 0;
  while (true) {
    // Fewer than 5 bytes left: whatever header bytes are there must still fit a handshake record
    // of major version 3, so mismatches get kNotThis now instead of a wait.
    if (data.size() - pos < 5) {
      // Check what there is of the record header before asking for more.
      if (pos < data.size() && data[pos] != 22) return NotThis(Protocol::kTLS);
      if (pos + 1 < data.size() && data[pos + 1] != 3) return NotThis(Protocol::kTLS);
      return NeedMore(Protocol::kTLS);
    }
    // Content type 22, major version 3, minor version at most 4.
    if (data[pos] != 22 || data[pos + 1] != 3 || data[pos + 2] > 4) return NotThis(Protocol::kTLS);
    std::size_t len = static_cast<std::size_t>(data[pos + 3] << 8 | data[pos + 4]);
    // Empty records and records longer than 16384 + 256 bytes are not taken as TLS.
    if (len == 0 || len > 16384 + 256) return NotThis(Protocol::kTLS);
    if (data.size() - pos - 5 < len) {
      // An incomplete record with more than 64 KiB of input stops the wait.
      if (data.size() > kMaxTLS) return NotThis(Protocol::kTLS);
      // The first record must at least start a ClientHello.
      if (handshake.empty() && data.size() - pos > 5 && data[pos + 5] != 1) {
        return NotThis(Protocol::kTLS);
      }
      return NeedMore(Protocol::kTLS);
    }
    // Only whole records are joined. With records of 300 and 200 bytes carrying a ClientHello of
    // length 496, the first gives 300 < 500 and the loop reads the next; after it 500 ≥ 500 and
    // the body is parsed.
    handshake.insert(handshake.end(), data.begin() + static_cast<std::ptrdiff_t>(pos + 5),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + 5 + len));
    pos += 5 + len;
    if (handshake[0] != 1) return NotThis(Protocol::kTLS);  // not a ClientHello
    // The 24-bit handshake length needs the first 4 bytes. A length past 64 KiB is refused before
    // any wait for it.
    if (handshake.size() >= 4) {
      std::size_t hsLen = std::size_t{handshake[1]} << 16 | std::size_t{handshake[2]} << 8 |
                          std::size_t{handshake[3]};
      if (hsLen > kMaxTLS) return NotThis(Protocol::kTLS);
      if (handshake.size() >= 4 + hsLen) {
        return ParseClientHello(std::span(handshake).subspan(4, hsLen));
      }
    }
    // Every record used up but the message still short: ask for more.
    if (pos == data.size()) return NeedMore(Protocol::kTLS);
  }
}

// Accepts an HTTP/1 request whose request line has ended and searches its header lines for Host.
Result SniffHTTP(std::span<const std::uint8_t> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  static constexpr std::string_view kMethods[] = {
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool method = false;
  bool prefix = false;
  for (std::string_view m : kMethods) {
    if (s.starts_with(m)) method = true;
    // Input shorter than a method and matching its start, such as "PO", may still become one.
    if (s.size() < m.size() && m.starts_with(s)) prefix = true;
  }
  if (!method) return prefix ? NeedMore(Protocol::kHTTP) : NotThis(Protocol::kHTTP);
  std::size_t lineEnd = s.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    return s.size() > kMaxHTTP ? NotThis(Protocol::kHTTP) : NeedMore(Protocol::kHTTP);
  }
  std::string_view requestLine = s.substr(0, lineEnd);
  // A request line without an HTTP/1 version is not taken.
  if (requestLine.find(" HTTP/1.") == std::string_view::npos) return NotThis(Protocol::kHTTP);
  std::size_t pos = lineEnd + 2;
  while (true) {
    std::size_t end = s.find("\r\n", pos);
    if (end == std::string_view::npos) {
      return s.size() > kMaxHTTP ? NotThis(Protocol::kHTTP) : NeedMore(Protocol::kHTTP);
    }
    std::string_view line = s.substr(pos, end - pos);
    if (line.empty()) return NotThis(Protocol::kHTTP);  // headers ended without a Host
    if (StartsWithNoCase(line, "host:")) {
      // The header name is matched case-insensitively, and the value is trimmed of spaces and tabs
      // at both ends.
      std::string_view v = line.substr(5);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // A bracketed literal keeps what is inside the brackets. Otherwise a port after the last
      // colon is cut: "Host: Example.com:8080" gives "example.com", and "[::1]:80" gives "::1".
      if (v.starts_with("[")) {
        auto close = v.find(']');
        if (close == std::string_view::npos) return NotThis(Protocol::kHTTP);
        v = v.substr(1, close - 1);
      } else if (auto colon = v.rfind(':'); colon != std::string_view::npos) {
        v = v.substr(0, colon);
      }
      auto host = CleanHost(v);
      if (!host) return NotThis(Protocol::kHTTP);
      return {Status::kFound, Protocol::kHTTP, *host};
    }
    pos = end + 2;
  }
}

// If neither sniffer found a name, the result is kNeedMore when either asked for more, else the
// Result as default-constructed.
Result Sniff(std::span<const std::uint8_t> data, bool http, bool tls) {
  Result out;
  bool more = false;
  if (tls) {
    Result r = SniffTLS(data);
    if (r.status == Status::kFound) return r;
    more = more || r.status == Status::kNeedMore;
  }
  if (http) {
    Result r = SniffHTTP(data);
    if (r.status == Status::kFound) return r;
    more = more || r.status == Status::kNeedMore;
  }
  if (more) out.status = Status::kNeedMore;
  return out;
}

// Runs both sniffers once and keeps only a found name; kNeedMore and kNotThis both give nullopt.
std::optional<std::string> Host(std::span<const std::uint8_t> data) {
  Result r = Sniff(data, true, true);
  if (r.status != Status::kFound) return std::nullopt;
  return r.host;
}

}  // namespace borvanek::engine::sniff
