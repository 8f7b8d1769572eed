// Checks that a proxy server carries traffic: through its outbound (TCP or mKCP, the transport's
// and the security layer's handshakes, the protocol's header) a DNS question goes to the
// configuration's first DNS server, and its answer must come back. Only an answer proves the
// path: Shadowsocks, Trojan, VLESS and VMess servers say nothing until the target does, and a
// server with a wrong password or UUID closes, stays silent or hands the bytes to a decoy site.
// The same DNS server is the one every name of the machine is asked through while connected.
// Without DNS servers the observatory's probe address serves; without either, a finished dial.
// Internal to the engine (engine.cpp, and Measure here).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/config.h"
#include "engine/observatory/observatory.h"
#include "engine/outbound/outbound.h"

namespace borvanek::engine::check {

using transport::Task;

struct Probe {
  enum class Kind { kDns, kUrl, kDial } kind = Kind::kDial;
  outbound::Target target;
  observatory::ProbeURL url;          // kUrl
  std::vector<std::uint8_t> request;  // kDns, kUrl
  std::uint16_t id = 0;               // kDns: the question's identifier
};

// The check for a configuration's servers.
Probe ProbeFor(const config::Config& cfg);

// The DNS question of a check over TCP (two-byte length first): the root's name servers, which
// every resolver has at hand.
std::vector<std::uint8_t> DnsQuestion(std::uint16_t id);
// Whether the bytes read so far hold the start of an answer to that question (its length,
// identifier and the answer flag): enough to prove the path.
bool DnsAnswered(std::span<const std::uint8_t> got, std::uint16_t id);

// The time one check took, or the reason it failed, starting with one of the phrases of
// engine.h (kNoAnswer, kRefused, kNotCarried).
using Outcome = std::expected<std::chrono::milliseconds, std::string>;
Task<Outcome> Run(outbound::Outbound& out, const Probe& probe, std::chrono::milliseconds limit);

// Checks through each outbound, at most atOnce at a time; each(i, outcome) as each ends. No
// new check begins once enough() says so. Returns when every check has ended or enough() holds.
// The outbounds must outlive the checks still running after that.
Task<void> RunAll(std::vector<outbound::Outbound*> outs, Probe probe,
                  std::chrono::milliseconds limit, std::size_t atOnce,
                  std::function<void(std::size_t, const Outcome&)> each,
                  std::function<bool()> enough);

}  // namespace borvanek::engine::check
