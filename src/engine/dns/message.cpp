/*
 * Turns DNS wire messages into `Message` values and back, and builds the queries and replies the
 * resolver sends. `Decode` drives a bounds-checked `Reader` through the header, the questions and
 * the three record sections in wire order, following compression pointers when it reads names.
 * `Encode` writes the same layout through `PutName` and `PutRecord` without compression, so its
 * output can be decoded again. `EmptyReply` and `AddressReply` both start from `ReplyHeader`,
 * which copies the query's identity and first question. `Addresses` and `MinTTL` read the answer
 * section of a decoded reply.
 */
#include "engine/dns/message.h"

#include <algorithm>

#include "base/text.h"

namespace borvanek::engine::dns {
namespace {

// The header has a fixed length; `Decode` subtracts it from the message size to check the section
// counts against the bytes that remain.
constexpr std::size_t kHeaderSize = 12;
// Caps how many pointers one name may follow, so a cycle such as a pointer to itself fails instead
// of looping forever.
constexpr int kMaxPointerJumps = 64;

// Cursor over one whole message, reading big-endian values. Each read returns false and leaves the
// position unchanged when too few bytes remain. `NameAt` can read from any offset because
// compression pointers hold offsets into this same span.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg) : msg_(msg) {}

  std::size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ == msg_.size(); }

  bool U8(std::uint8_t& v) {
    if (pos_ + 1 > msg_.size()) return false;
    v = msg_[pos_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (pos_ + 2 > msg_.size()) return false;
    // Network byte order: the bytes 0x01 0x02 give 0x0102.
    v = static_cast<std::uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (pos_ + 4 > msg_.size()) return false;
    v = (std::uint32_t{msg_[pos_]} << 24) | (std::uint32_t{msg_[pos_ + 1]} << 16) |
        (std::uint32_t{msg_[pos_ + 2]} << 8) | std::uint32_t{msg_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    // Written as a subtraction from the remaining length, so a huge `n` cannot wrap around in
    // `pos_ + n`. `pos_` never passes the size, so the subtraction cannot go below zero.
    if (n > msg_.size() - pos_) return false;
    out = msg_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // A possibly compressed name starting at the current position.
  bool Name(std::string& out) {
    std::size_t next = 0;
    if (!NameAt(pos_, out, next)) return false;
    // The cursor moves past the name's own bytes, which end at the first pointer. It does not move
    // past the bytes the pointer leads to.
    pos_ = next;
    return true;
  }

  // A name at `at`; `after` is where the name ends in the byte stream (past the first pointer).
  bool NameAt(std::size_t at, std::string& out, std::size_t& after) const {
    out.clear();
    std::size_t p = at;
    // The count starts at 1 for the terminating zero byte. Each label adds 1 + len, and the
    // 255-byte limit holds across pointer jumps too.
    std::size_t wire = 1;  // bytes the name takes uncompressed, final zero included
    bool jumped = false;
    int jumps = 0;
    while (true) {
      if (p >= msg_.size()) return false;
      std::uint8_t len = msg_[p];
      // Both top bits set marks a pointer, with a 14-bit offset taken from this byte and the next
      // one. For example, c0 0c gives offset 12, the first byte after the header.
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= msg_.size()) return false;
        std::size_t target = static_cast<std::size_t>((len & 0x3f) << 8 | msg_[p + 1]);
        // Only the first pointer fixes where the name ends in the stream. Later jumps read bytes
        // elsewhere in the message.
        if (!jumped) after = p + 2;
        jumped = true;
        if (++jumps > kMaxPointerJumps || target >= msg_.size()) return false;
        p = target;
        continue;
      }
      // Length bytes starting with the bit patterns 01 or 10 are refused.
      if ((len & 0xc0) != 0) return false;  // the reserved label types
      if (len == 0) {
        if (!jumped) after = p + 1;
        return true;
      }
      if (p + 1 + len > msg_.size()) return false;
      wire += 1 + len;
      if (wire > 255) return false;
      if (!out.empty()) out += '.';
      for (std::size_t i = 0; i < len; ++i) {
        std::uint8_t c = msg_[p + 1 + i];
        // Bytes that would be ambiguous or unprintable in dotted text become three-digit escapes.
        // A space (32) becomes \032 and a dot becomes \046, so a dot inside a label is never taken
        // as a separator, and `PutName` restores the same byte.
        if (c == '.' || c == '\\' || c < 0x21 || c > 0x7e) {
          char buf[5] = {'\\', static_cast<char>('0' + c / 100),
                         static_cast<char>('0' + c / 10 % 10), static_cast<char>('0' + c % 10), 0};
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
      }
      p += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> msg_;
  std::size_t pos_ = 0;
};

// Reads the owner name, type, class, TTL and data length, then copies the raw data. For CNAME, NS
// and PTR it also decodes the name at the start of the data, which may point into the rest of the
// message. That name must end exactly where the data ends, so a length of 3 around a 2-byte
// pointer fails.
bool ReadRecord(Reader& r, Record& rec, std::span<const std::uint8_t> msg) {
  std::uint16_t len;
  if (!r.Name(rec.name) || !r.U16(rec.type) || !r.U16(rec.rclass) || !r.U32(rec.ttl) ||
      !r.U16(len)) {
    return false;
  }
  std::size_t start = r.pos();
  std::span<const std::uint8_t> data;
  // Fails when the declared length is longer than what is left of the message.
  if (!r.Bytes(len, data)) return false;
  rec.data.assign(data.begin(), data.end());
  if (rec.type == type::kCNAME || rec.type == type::kNS || rec.type == type::kPTR) {
    std::size_t after = 0;
    if (!r.NameAt(start, rec.target, after) || after != start + len) return false;
  }
  (void)msg;
  return true;
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v));
}

// Writes a dotted name (with \DDD and \c escapes); false when it cannot be encoded.
bool PutName(std::vector<std::uint8_t>& out, std::string_view name) {
  // The root name, written as "." or as an empty string, is the single zero byte.
  if (name == "." || name.empty()) {
    out.push_back(0);
    return true;
  }
  // Drops one trailing dot unless it is escaped. "example.com." becomes "example.com", but "a\."
  // keeps its dot as part of the label.
  if (name.back() == '.' && (name.size() < 2 || name[name.size() - 2] != '\\')) {
    name.remove_suffix(1);
  }
  // `total` starts at 1 for the final zero byte. `flush` refuses an empty label (as in "a..b"), a
  // label over 63 bytes, or a total over 255 bytes.
  std::size_t total = 1;
  std::string label;
  auto flush = [&]() {
    if (label.empty() || label.size() > 63) return false;
    total += 1 + label.size();
    if (total > 255) return false;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (!flush()) return false;
    } else if (c == '\\') {
      if (i + 1 >= name.size()) return false;
      // A digit escape must be exactly three digits with a value of at most 255. "a\2" runs out of
      // characters, and "\300" is too large; both fail. `i += 3` plus the loop's increment step
      // past the three digits.
      if (name[i + 1] >= '0' && name[i + 1] <= '9') {
        if (i + 3 >= name.size()) return false;
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          char d = name[i + k];
          if (d < '0' || d > '9') return false;
          v = v * 10 + (d - '0');
        }
        if (v > 255) return false;
        label += static_cast<char>(v);
        i += 3;
      } else {
        // Any other escaped character is taken literally, so "\." adds a dot to the label.
        label += name[++i];
      }
    } else {
      label += c;
    }
  }
  if (!flush()) return false;
  out.push_back(0);
  return true;
}

// The record data is built in its own buffer so its length is known before the 16-bit length field
// is written.
bool PutRecord(std::vector<std::uint8_t>& out, const Record& r) {
  if (!PutName(out, r.name)) return false;
  PutU16(out, r.type);
  PutU16(out, r.rclass);
  PutU32(out, r.ttl);
  std::vector<std::uint8_t> data;
  if (r.type == type::kCNAME || r.type == type::kNS || r.type == type::kPTR) {
    // The raw bytes may hold pointers into another message: write the name afresh.
    if (!PutName(data, r.target)) return false;
  } else {
    data = r.data;
  }
  // The length field is 16 bits, so longer data cannot be written.
  if (data.size() > 0xffff) return false;
  PutU16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return base::AsciiLower(a) == base::AsciiLower(b);
}

// Copies the id, opcode, RD and CD flags, marks the message a response with recursion available,
// and copies only the first question. AA, TC and AD stay false.
Message ReplyHeader(const Message& query, std::uint8_t code) {
  Message m;
  m.id = query.id;
  m.response = true;
  m.opcode = query.opcode;
  m.recursionDesired = query.recursionDesired;
  m.recursionAvailable = true;
  m.checkingDisabled = query.checkingDisabled;
  m.rcode = code;
  if (!query.questions.empty()) m.questions.push_back(query.questions.front());
  return m;
}

}  // namespace

base::Result<Message> Decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  std::uint16_t flags, qd, an, ns, ar;
  if (!r.U16(m.id) || !r.U16(flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar)) {
    return base::Fail("DNS message shorter than its header");
  }
  // QR is the top bit, the opcode sits in bits 11–14 and the rcode in the low four bits. For
  // example, 0x8180 means a response with RD and RA set and rcode 0.
  m.response = flags & 0x8000;
  m.opcode = static_cast<std::uint8_t>((flags >> 11) & 0xf);
  m.authoritative = flags & 0x0400;
  m.truncated = flags & 0x0200;
  m.recursionDesired = flags & 0x0100;
  m.recursionAvailable = flags & 0x0080;
  m.authenticData = flags & 0x0020;
  m.checkingDisabled = flags & 0x0010;
  m.rcode = static_cast<std::uint8_t>(flags & 0xf);
  // Every question takes at least 5 bytes and every record 11: refuse counts the message
  // cannot hold before reserving anything.
  std::size_t rest = bytes.size() - kHeaderSize;
  // The products are computed in size_t so they cannot overflow. For example, qd = an = 0xffff
  // needs 327675 + 720885 bytes, which is far more than any datagram, so the message fails before
  // any loop runs.
  if (std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11 > rest) {
    return base::Fail("DNS message counts exceed its length");
  }
  for (int i = 0; i < qd; ++i) {
    Question q;
    if (!r.Name(q.name) || !r.U16(q.type) || !r.U16(q.qclass)) {
      return base::Fail("malformed DNS question");
    }
    m.questions.push_back(std::move(q));
  }
  // The sections are read in wire order: answers, then authorities, then additionals.
  for (auto [count, list] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (int i = 0; i < count; ++i) {
      Record rec;
      if (!ReadRecord(r, rec, bytes)) return base::Fail("malformed DNS record");
      list->push_back(std::move(rec));
    }
  }
  // A message whose counts cover fewer bytes than it holds is refused.
  if (!r.AtEnd()) return base::Fail("trailing bytes after the DNS message");
  return m;
}

base::Result<std::vector<std::uint8_t>> Encode(const Message& m) {
  std::vector<std::uint8_t> out;
  // This is only a capacity hint; longer messages still grow the vector.
  out.reserve(512);
  PutU16(out, m.id);
  // The opcode and rcode are masked to four bits, so a value above 15 loses its high bits.
  std::uint16_t flags = static_cast<std::uint16_t>(
      (m.response ? 0x8000 : 0) | ((m.opcode & 0xf) << 11) | (m.authoritative ? 0x0400 : 0) |
      (m.truncated ? 0x0200 : 0) | (m.recursionDesired ? 0x0100 : 0) |
      (m.recursionAvailable ? 0x0080 : 0) | (m.authenticData ? 0x0020 : 0) |
      (m.checkingDisabled ? 0x0010 : 0) | (m.rcode & 0xf));
  PutU16(out, flags);
  // The counts are checked before they are written, because each one must fit a 16-bit field.
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff) {
    return base::Fail("too many DNS entries");
  }
  PutU16(out, static_cast<std::uint16_t>(m.questions.size()));
  PutU16(out, static_cast<std::uint16_t>(m.answers.size()));
  PutU16(out, static_cast<std::uint16_t>(m.authorities.size()));
  PutU16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    if (!PutName(out, q.name)) return base::Fail("bad DNS name " + base::Quote(q.name));
    PutU16(out, q.type);
    PutU16(out, q.qclass);
  }
  // The sections are written in the same order that `Decode` reads them.
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record& r : *list) {
      if (!PutRecord(out, r)) return base::Fail("bad DNS record for " + base::Quote(r.name));
    }
  }
  return out;
}

// Sets only RD and one IN-class question. Fails when `name` cannot be encoded.
base::Result<std::vector<std::uint8_t>> BuildQuery(std::uint16_t id, std::string_view name,
                                                   std::uint16_t qtype) {
  Message m;
  m.id = id;
  m.recursionDesired = true;
  m.questions.push_back({std::string(name), qtype, kClassIN});
  return Encode(m);
}

std::vector<std::uint8_t> EmptyReply(const Message& query, std::uint8_t code) {
  auto out = Encode(ReplyHeader(query, code));
  if (out) return *out;
  // The question cannot be written back (it was read, so this is unexpected): answer without it.
  Message bare = ReplyHeader(query, code);
  bare.questions.clear();
  // The bare reply holds no names, only the header.
  return *Encode(bare);
}

// Adds one record per address whose family matches the question. An IPv4 address is skipped for an
// AAAA question, and every address is skipped for any other type. If encoding fails, the reply is
// an empty SERVFAIL.
std::vector<std::uint8_t> AddressReply(const Message& query,
                                       std::span<const config::Address> addresses,
                                       std::uint32_t ttl) {
  Message m = ReplyHeader(query, rcode::kNoError);
  if (!m.questions.empty()) {
    const Question& q = m.questions.front();
    for (const config::Address& a : addresses) {
      bool fits = (q.type == type::kA && a.IsV4()) || (q.type == type::kAAAA && a.IsV6());
      if (!fits) continue;
      Record r;
      r.name = q.name;
      r.type = q.type;
      r.ttl = ttl;
      auto b = a.Bytes();
      r.data.assign(b.begin(), b.end());
      m.answers.push_back(std::move(r));
    }
  }
  auto out = Encode(m);
  if (out) return *out;
  return EmptyReply(query, rcode::kServFail);
}

std::vector<config::Address> Addresses(const Message& reply, std::string_view name,
                                       std::uint16_t qtype) {
  std::vector<config::Address> out;
  std::string current(name);
  // Follow CNAMEs a bounded number of times; the answer section is small.
  for (int hops = 0; hops < 16; ++hops) {
    bool followed = false;
    for (const Record& r : reply.answers) {
      if (!SameName(r.name, current) || r.rclass != kClassIN) continue;
      if (r.type == qtype && qtype == type::kA && r.data.size() == 4) {
        out.push_back(config::Address::V4(std::span<const std::uint8_t, 4>(r.data.data(), 4)));
      } else if (r.type == qtype && qtype == type::kAAAA && r.data.size() == 16) {
        out.push_back(config::Address::V6(std::span<const std::uint8_t, 16>(r.data.data(), 16)));
      }
    }
    if (!out.empty()) return out;
    for (const Record& r : reply.answers) {
      if (r.type == type::kCNAME && SameName(r.name, current) && !r.target.empty()) {
        current = r.target;
        followed = true;
        break;
      }
    }
    if (!followed) break;
  }
  return out;
}

// Takes the minimum over every answer, CNAMEs included. Answers with TTLs 3600 and 60 give 60.
std::uint32_t MinTTL(const Message& reply, std::uint32_t fallback) {
  if (reply.answers.empty()) return fallback;
  std::uint32_t ttl = reply.answers.front().ttl;
  for (const Record& r : reply.answers) ttl = std::min(ttl, r.ttl);
  return ttl;
}

}  // namespace borvanek::engine::dns
