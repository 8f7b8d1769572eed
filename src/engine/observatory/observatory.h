// Observatory: measures every proxy outbound by fetching the probe address through it, all at
// once, at every probe interval; the "leastPing" balancer then sends new connections through
// the fastest outbound that answered its last probe.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/outbound/address.h"
#include "engine/transport/log.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::observatory {

using transport::Task;

struct ProbeURL {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // with the query, starting with "/"
};

// ParseProbeURL reads an http:// or https:// address.
base::Result<ProbeURL> ParseProbeURL(const std::string& url);

// ProbeRequest is what a probe sends first: an HTTP GET for http, a TLS ClientHello (with the
// host as server name) for https. Either way the first bytes of the answer end the probe:
// they prove the outbound reached the probe server and back.
std::vector<std::uint8_t> ProbeRequest(const ProbeURL& url);

// ProbeAnswered says whether the first bytes of an answer fit the request: an HTTP status
// line, or a TLS handshake or alert record.
bool ProbeAnswered(const ProbeURL& url, std::span<const std::uint8_t> first);

class Observatory {
 public:
  // A probe that has not been answered by then counts as failed.
  static constexpr std::chrono::milliseconds kProbeTimeout{5'000};
  // Probes running at once: each holds a socket (two through a chain), so a list of thousands
  // probed all together would take the descriptors the user's own connections need.
  static constexpr std::size_t kMaxProbesAtOnce = 16;

  // Opens a stream to target through the outbound with the given tag.
  using Dialer = std::function<Task<std::unique_ptr<transport::Stream>>(
      const std::string& tag, const outbound::Target& target)>;

  Observatory(std::vector<std::string> subjects, ProbeURL url, std::chrono::milliseconds interval,
              Dialer dial, transport::Log& log);

  // Probes now and then at every interval, until Stop (run on the I/O thread).
  Task<void> Run();
  void Stop();

  // The fastest member that answered its last probe; empty when none has.
  std::string Fastest(const std::vector<std::string>& members) const;
  std::optional<std::chrono::milliseconds> Delay(const std::string& tag) const;
  // Takes a delay measured elsewhere (the engine's start check) for a subject not yet measured.
  void Seed(const std::string& tag, std::chrono::milliseconds delay) {
    auto it = delays_.find(tag);
    if (it != delays_.end() && !it->second) it->second = delay;
  }

 private:
  Task<void> probe(std::string tag);
  // Probes the queued subjects one after another (one of the round's few workers).
  Task<void> probeQueued(std::shared_ptr<std::deque<std::string>> queue);

  std::vector<std::string> subjects_;
  ProbeURL url_;
  std::chrono::milliseconds interval_;
  Dialer dial_;
  transport::Log& log_;
  std::map<std::string, std::optional<std::chrono::milliseconds>> delays_;
  std::set<std::string> inFlight_;
  std::shared_ptr<asio::steady_timer> timer_;
  bool stopped_ = false;
};

}  // namespace borvanek::engine::observatory
