/*
 * Decodes geoip.dat and geosite.dat lists by walking protocol-buffer fields with a small Reader
 * over a byte span, and encodes the same shapes back for the tests and tools. A lookup first runs
 * FindEntry over the top-level list to find the one entry whose code matches without regard to
 * ASCII case. A fresh Reader then descends into that entry's bytes, and further Readers into each
 * range, domain or attribute inside it. Field::bytes points into the caller's file, so the file
 * must outlive any Field, and any decoding error ends the lookup as a "malformed geodata file"
 * failure.
 */
#include "engine/geodata/geodata.h"

#include <optional>

#include "base/text.h"

namespace borvanek::engine::geodata {
namespace {

// One protocol-buffer field: its number and wire type, and for length-delimited fields the
// bytes, for varints the value.
struct Field {
  std::uint32_t number = 0;
  // Wire types 0, 1, 2 and 5 pass Next; only 0 fills varint and only 2 fills bytes, while for 1
  // and 5 the payload is skipped and both members keep their earlier values.
  int wire = 0;
  std::uint64_t varint = 0;
  std::span<const std::uint8_t> bytes;
};

// Walks the fields of one message front to back; pos_ only moves forward and never passes the end
// of data_, and each nested message gets a Reader of its own over a subspan.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool Done() const { return pos_ >= data_.size(); }

  // Reads the next field; false on malformed input (the error is set).
  bool Next(Field& f) {
    std::uint64_t key;
    if (!Varint(key)) return false;
    // The key packs the field number above three wire-type bits: 0x0a is field 1 with wire 2, and
    // 0x18 is field 3 with wire 0.
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.wire = static_cast<int>(key & 7);
    // Number 0 is invalid and numbers above 2^29-1 exceed the protocol-buffer range; testing key
    // >> 3 rather than the 32-bit copy catches keys that the cast would truncate.
    if (f.number == 0 || (key >> 3) > 0x1fffffff) return Bad("bad field number");
    switch (f.wire) {
      case 0:
        return Varint(f.varint);
      case 1:
        return Skip(8);
      case 2: {
        std::uint64_t len;
        if (!Varint(len)) return false;
        // Compared against the bytes remaining rather than as pos_ + len, so a huge declared
        // length cannot wrap; {0x0a, 0x7f, 0x0a} declares 127 bytes with only one left.
        if (len > data_.size() - pos_) return Bad("field runs past the end");
        f.bytes = data_.subspan(pos_, static_cast<std::size_t>(len));
        pos_ += static_cast<std::size_t>(len);
        return true;
      }
      case 5:
        return Skip(4);
      // Groups (3, 4) and the unassigned 6 and 7 end the read; the single byte 0x0b is field 1
      // with wire 3.
      default:
        return Bad("unsupported wire type " + std::to_string(f.wire));
    }
  }

  const std::string& error() const { return error_; }

 private:
  // Little-endian base-128: seven payload bits per byte, the high bit set on every byte but the
  // last, so 0xAC 0x02 gives 0x2C + (2 << 7) = 300; a tenth byte that still has the high bit set
  // fails as too long.
  bool Varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Bad("truncated varint");
      std::uint8_t b = data_[pos_++];
      v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7f)} << shift;
      if (!(b & 0x80)) return true;
    }
    return Bad("varint too long");
  }
  // Bounds are checked the same way as length-delimited fields, so a fixed-size field cut short
  // fails instead of moving pos_ past the end.
  bool Skip(std::size_t n) {
    if (n > data_.size() - pos_) return Bad("field runs past the end");
    pos_ += n;
    return true;
  }
  // Records the reason and returns false, so a bool method can end with return Bad(...); a later
  // failure overwrites an earlier one.
  bool Bad(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::string error_;
};

// A view over the same bytes with no copy, valid only as long as the file.
std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Folds only ASCII A to Z, so "RU", "ru" and "Ru" match, while every other byte must be equal.
bool SameCode(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::unexpected<base::Error> Malformed(const std::string& why) {
  return base::Fail("malformed geodata file: " + why);
}

// Finds the entry of `code` in a list message; its bytes, or nothing when absent.
base::Result<std::optional<std::span<const std::uint8_t>>> FindEntry(
    std::span<const std::uint8_t> file, std::string_view code) {
  // Only top-level field 1 with wire 2 holds an entry, and anything else is read past; inside an
  // entry the first field-1 text is the code, and an entry without one is passed over.
  Reader list(file);
  Field f;
  while (!list.Done()) {
    if (!list.Next(f)) return Malformed(list.error());
    if (f.number != 1 || f.wire != 2) continue;
    Reader entry(f.bytes);
    Field e;
    while (!entry.Done()) {
      if (!entry.Next(e)) return Malformed(entry.error());
      if (e.number == 1 && e.wire == 2) {
        // Returns the whole entry with its code field included; the readers step over field 1
        // because they act only on fields 2 and 3.
        if (SameCode(AsText(e.bytes), code)) return std::optional(f.bytes);
        break;  // the code comes first; this is another entry
      }
    }
  }
  // An empty optional inside a success keeps an absent code apart from a malformed file.
  return std::optional<std::span<const std::uint8_t>>();
}

}  // namespace

base::Result<std::vector<config::Prefix>> ReadGeoIP(std::span<const std::uint8_t> file,
                                                    std::string_view code) {
  auto entry = FindEntry(file, code);
  if (!entry) return std::unexpected(entry.error());
  // An absent code fails with the code quoted as the caller gave it, such as geoip.dat has no code
  // "cn".
  if (!*entry) return base::Fail("geoip.dat has no code " + base::Quote(code));
  std::vector<config::Prefix> out;
  Reader r(**entry);
  Field f;
  while (!r.Done()) {
    if (!r.Next(f)) return Malformed(r.error());
    // A nonzero field 3 anywhere in the entry fails the whole lookup, even after ranges were read,
    // while a zero value leaves the entry an ordinary one.
    if (f.number == 3 && f.wire == 0 && f.varint != 0) {
      return base::Fail("geoip code " + base::Quote(code) + " is a reverse match (not supported)");
    }
    if (f.number != 2 || f.wire != 2) continue;
    Reader cidr(f.bytes);
    Field c;
    std::span<const std::uint8_t> ip;
    std::uint64_t length = 0;
    // Within a range the last address and length fields win; a missing length leaves 0, and a
    // missing address leaves ip empty, which fails below as an address of 0 bytes.
    while (!cidr.Done()) {
      if (!cidr.Next(c)) return Malformed(cidr.error());
      if (c.number == 1 && c.wire == 2) ip = c.bytes;
      if (c.number == 2 && c.wire == 0) length = c.varint;
    }
    config::Address a;
    if (ip.size() == 4) {
      a = config::Address::V4(ip.first<4>());
    } else if (ip.size() == 16) {
      a = config::Address::V6(ip.first<16>());
    } else {
      return Malformed("an address of " + std::to_string(ip.size()) + " bytes");
    }
    // A length above the address's bit count is refused, such as 33 on a four-byte address.
    if (length > static_cast<std::uint64_t>(a.BitLength())) {
      return Malformed("prefix length " + std::to_string(length));
    }
    config::Prefix p{a, static_cast<int>(length)};
    for (int bit = p.length; bit < a.BitLength(); ++bit) {
      p.address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    }
    out.push_back(p);
  }
  return out;
}

base::Result<std::vector<Domain>> ReadGeoSite(std::span<const std::uint8_t> file,
                                              std::string_view code, std::string_view attribute) {
  auto entry = FindEntry(file, code);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return base::Fail("geosite.dat has no code " + base::Quote(code));
  std::vector<Domain> out;
  Reader r(**entry);
  Field f;
  while (!r.Done()) {
    if (!r.Next(f)) return Malformed(r.error());
    if (f.number != 2 || f.wire != 2) continue;
    Reader dr(f.bytes);
    Field d;
    Domain domain;
    // Kind stays kPlain when field 1 is absent, which is how WriteGeoSite stores plain domains.
    while (!dr.Done()) {
      if (!dr.Next(d)) return Malformed(dr.error());
      if (d.number == 1 && d.wire == 0) {
        // Only 0 to 3 map onto Domain::Kind; anything larger is refused rather than cast.
        if (d.varint > 3) return Malformed("domain kind " + std::to_string(d.varint));
        domain.kind = static_cast<Domain::Kind>(d.varint);
      } else if (d.number == 2 && d.wire == 2) {
        domain.value = std::string(AsText(d.bytes));
      } else if (d.number == 3 && d.wire == 2) {
        Reader ar(d.bytes);
        Field a;
        std::string key;
        bool set = false;
        while (!ar.Done()) {
          if (!ar.Next(a)) return Malformed(ar.error());
          if (a.number == 1 && a.wire == 2) key = std::string(AsText(a.bytes));
          // A nonzero field 2 or field 3 marks the attribute set, and whichever of them comes
          // later in the attribute decides.
          if (a.number == 2 && a.wire == 0) set = a.varint != 0;
          if (a.number == 3 && a.wire == 0) set = a.varint != 0;
        }
        // Keys are stored in lower case, and an attribute that is not set or has no key is
        // dropped.
        if (set && !key.empty()) domain.attributes.push_back(base::AsciiLower(key));
      }
    }
    // A domain whose value is missing or empty makes the whole file malformed.
    if (domain.value.empty()) return Malformed("a domain without a value");
    // The filter compares through SameCode, so "ADS" selects domains tagged "ads"; domains without
    // the attribute are skipped, not treated as errors.
    if (!attribute.empty()) {
      bool has = false;
      for (const std::string& a : domain.attributes) has = has || SameCode(a, attribute);
      if (!has) continue;
    }
    out.push_back(std::move(domain));
  }
  return out;
}

// Lists the codes in file order and original case with the same entry walk as FindEntry, keeping
// only each code; entries without one add nothing, and both kinds of file keep the code in field
// 1.
base::Result<std::vector<std::string>> Codes(std::span<const std::uint8_t> file) {
  std::vector<std::string> out;
  Reader list(file);
  Field f;
  while (!list.Done()) {
    if (!list.Next(f)) return Malformed(list.error());
    if (f.number != 1 || f.wire != 2) continue;
    Reader entry(f.bytes);
    Field e;
    while (!entry.Done()) {
      if (!entry.Next(e)) return Malformed(entry.error());
      if (e.number == 1 && e.wire == 2) {
        out.emplace_back(AsText(e.bytes));
        break;
      }
    }
  }
  return out;
}

// -- writers

namespace {

// 300 is written as 0xAC 0x02: the cast keeps the low seven bits with the continuation bit set,
// then the value shifts down by seven.
void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes the key with wire type 2, then the length, then the bytes; nested messages are built in a
// vector of their own first because their length has to come before them.
void PutBytes(std::vector<std::uint8_t>& out, std::uint32_t field,
              std::span<const std::uint8_t> bytes) {
  PutVarint(out, (std::uint64_t{field} << 3) | 2);
  PutVarint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void PutText(std::vector<std::uint8_t>& out, std::uint32_t field, std::string_view s) {
  PutBytes(out, field, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Wire type 0 leaves the low three bits of the key clear, so the key is just field << 3.
void PutUint(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint64_t v) {
  PutVarint(out, std::uint64_t{field} << 3);
  PutVarint(out, v);
}

}  // namespace

// Writes entries and ranges in the given order with no reverse field, so ReadGeoIP accepts each
// entry; prefixes go out as given, and any bits past the length are cleared only when they are
// read back.
std::vector<std::uint8_t> WriteGeoIP(const std::vector<IPEntry>& entries) {
  std::vector<std::uint8_t> out;
  for (const IPEntry& e : entries) {
    std::vector<std::uint8_t> entry;
    PutText(entry, 1, e.code);
    for (const config::Prefix& p : e.ranges) {
      std::vector<std::uint8_t> cidr;
      PutBytes(cidr, 1, p.address.Bytes());
      PutUint(cidr, 2, static_cast<std::uint64_t>(p.length));
      PutBytes(entry, 2, cidr);
    }
    PutBytes(out, 1, entry);
  }
  return out;
}

// Leaves out the kind of plain domains, which the reader defaults to kPlain, and writes each
// attribute with field 2 set to 1; a round trip gives equal Domain values when the values are
// non-empty and the attribute keys are already lower case.
std::vector<std::uint8_t> WriteGeoSite(const std::vector<SiteEntry>& entries) {
  std::vector<std::uint8_t> out;
  for (const SiteEntry& e : entries) {
    std::vector<std::uint8_t> entry;
    PutText(entry, 1, e.code);
    for (const Domain& d : e.domains) {
      std::vector<std::uint8_t> domain;
      if (d.kind != Domain::Kind::kPlain) PutUint(domain, 1, static_cast<std::uint64_t>(d.kind));
      PutText(domain, 2, d.value);
      for (const std::string& a : d.attributes) {
        std::vector<std::uint8_t> attr;
        PutText(attr, 1, a);
        PutUint(attr, 2, 1);
        PutBytes(domain, 3, attr);
      }
      PutBytes(entry, 2, domain);
    }
    PutBytes(out, 1, entry);
  }
  return out;
}

}  // namespace borvanek::engine::geodata
