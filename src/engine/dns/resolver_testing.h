// What the resolver's test files share: running one lookup to its end, and addresses as text.
#pragma once

#include <string>
#include <vector>

#include "engine/dns/resolver.h"

namespace borvanek::engine::dns::testkit {

template <class T>
T Await(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

inline std::vector<std::string> Texts(const std::vector<config::Address>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(config::FormatAddress(x));
  return out;
}

}  // namespace borvanek::engine::dns::testkit
