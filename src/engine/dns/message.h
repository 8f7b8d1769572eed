// DNS messages (RFC 1035): decoding and encoding as pure functions, no I/O.
//
// Names are dotted text without the final dot; a label byte outside printable ASCII, a dot or
// a backslash inside a label is written as \DDD, so every name read can be written back.
// Records keep their data as raw bytes; names inside CNAME, NS and PTR data are also decoded
// (`target`), since compression makes the raw bytes meaningless out of their message; Encode
// writes such records from `target`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/config/address.h"

namespace borvanek::engine::dns {

namespace type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kNS = 2;
inline constexpr std::uint16_t kCNAME = 5;
inline constexpr std::uint16_t kSOA = 6;
inline constexpr std::uint16_t kPTR = 12;
inline constexpr std::uint16_t kMX = 15;
inline constexpr std::uint16_t kTXT = 16;
inline constexpr std::uint16_t kAAAA = 28;
inline constexpr std::uint16_t kOPT = 41;
inline constexpr std::uint16_t kHTTPS = 65;
}  // namespace type

namespace rcode {
inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kFormErr = 1;
inline constexpr std::uint8_t kServFail = 2;
inline constexpr std::uint8_t kNXDomain = 3;
inline constexpr std::uint8_t kNotImp = 4;
inline constexpr std::uint8_t kRefused = 5;
}  // namespace rcode

inline constexpr std::uint16_t kClassIN = 1;

struct Question {
  std::string name;
  std::uint16_t type = type::kA;
  std::uint16_t qclass = kClassIN;
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  std::uint16_t type = type::kA;
  std::uint16_t rclass = kClassIN;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;  // raw RDATA
  std::string target;              // CNAME, NS, PTR: the name the data holds
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool authenticData = false;
  bool checkingDisabled = false;
  std::uint8_t rcode = rcode::kNoError;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool operator==(const Message&) const = default;
};

// Reads a whole message; fails on anything malformed (truncation, pointer loops, bad
// lengths, trailing bytes).
base::Result<Message> Decode(std::span<const std::uint8_t> bytes);
// Writes a message without name compression. Fails when a name is not encodable (a label over
// 63 bytes, a name over 255 bytes, an empty label).
base::Result<std::vector<std::uint8_t>> Encode(const Message& m);

// A recursive query for one name and type.
base::Result<std::vector<std::uint8_t>> BuildQuery(std::uint16_t id, std::string_view name,
                                                   std::uint16_t qtype);
// A reply to `query` without records: same id, opcode, recursion flag and question, the
// given response code. Used for "return" (NOERROR) and "reject" (REFUSED).
std::vector<std::uint8_t> EmptyReply(const Message& query, std::uint8_t code);
// A reply to `query` answering its question with `addresses` (A or AAAA records, those of
// the question's type only).
std::vector<std::uint8_t> AddressReply(const Message& query,
                                       std::span<const config::Address> addresses,
                                       std::uint32_t ttl);
// The addresses of `qtype` (A or AAAA) that `reply` gives for `name`, following CNAME chains
// in its answer section; names compared without regard to case.
std::vector<config::Address> Addresses(const Message& reply, std::string_view name,
                                       std::uint16_t qtype);
// The smallest TTL of the answers, or `fallback` when there are none.
std::uint32_t MinTTL(const Message& reply, std::uint32_t fallback);

}  // namespace borvanek::engine::dns
