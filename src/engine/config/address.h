// IP addresses and prefixes as the engine's configuration, router and DNS code use them.
// Parsing and formatting are pure and portable (no socket headers), so they can be fuzzed.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace borvanek::engine::config {

// An IPv4 or IPv6 address. IPv4 addresses use the first four bytes of `bytes`; the rest are
// zero. An IPv4-mapped IPv6 address stays IPv6 (the router treats it as IPv6).
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;

  static Address V4(std::uint32_t host_order);
  static Address V4(std::span<const std::uint8_t, 4> b);
  static Address V6(std::span<const std::uint8_t, 16> b);

  bool IsV4() const { return !v6; }
  bool IsV6() const { return v6; }
  // The address in host byte order (IPv4 only).
  std::uint32_t V4Value() const;
  // Four or sixteen bytes in network order.
  std::span<const std::uint8_t> Bytes() const { return {bytes.data(), v6 ? 16u : 4u}; }
  int BitLength() const { return v6 ? 128 : 32; }

  auto operator<=>(const Address&) const = default;
  bool operator==(const Address&) const = default;
};

// Strict dotted-decimal IPv4 ("10.0.0.1", no leading zeros) or IPv6 text ("2001:db8::1",
// "::ffff:1.2.3.4"); no brackets, no zone. Nothing when the text is not an address.
std::optional<Address> ParseAddress(std::string_view text);
// Canonical text: dotted decimal, or RFC 5952 IPv6 ("2001:db8::1").
std::string FormatAddress(const Address& a);

// An address range in CIDR form. `address` has its host bits cleared.
struct Prefix {
  Address address;
  int length = 0;  // 0..32 for IPv4, 0..128 for IPv6

  bool Contains(const Address& a) const;
  auto operator<=>(const Prefix&) const = default;
  bool operator==(const Prefix&) const = default;
};

// "a.b.c.d/n", "x::/n", or a bare address (a prefix of full length). Host bits are cleared.
std::optional<Prefix> ParsePrefix(std::string_view text);
std::string FormatPrefix(const Prefix& p);

}  // namespace borvanek::engine::config
