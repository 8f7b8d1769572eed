// The proxy engine's configuration document, built from the servers of a connection, the
// user's options and the adapter settings. A pure computation: no files, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"

namespace borvanek::engineconf {

// Adapter settings and the engine log path handed to the builder with the servers.
struct TunSettings {
  std::string Name;                       // adapter name ("name")
  std::string Description;                // adapter description ("desc")
  std::vector<std::string> Gateway;       // adapter addresses with prefix ("gateway")
  std::vector<std::string> DNS;           // DNS server the adapter announces ("dns")
  std::vector<std::string> Routes;        // routes through the adapter ("autoSystemRoutingTable")
  std::vector<std::string> WfpBlockLeak;  // leaks to block ("autoSystemWfpBlockLeak")
  std::string LogPath;                    // engine error log; empty for none

  bool operator==(const TunSettings&) const = default;
};

// The fixed Windows adapter settings, with the given engine log path.
TunSettings WindowsTun(std::string logPath);

// A server whose protocol the engine cannot carry.
struct UnsupportedProtocolError {
  model::ProxyProtocol Proto;

  // "Протокол VLESS пока не поддерживается. ..." with the protocol's display name.
  std::string Text() const;
  base::Error ToError() const { return base::Error(Text()); }
};

inline constexpr std::string_view kRealityKeyMissing =
    "В ссылке сервера не хватает ключа REALITY. Обновите подписку.";
inline constexpr std::string_view kNoUsableServers =
    "Нет серверов, которые поддерживает приложение.";

// The configuration document, or the Russian reason it cannot be built. With several nodes the
// unusable ones are dropped and a balancer picks among the rest; a single node that cannot be
// built is an error.
base::Result<std::string> JSON(const std::vector<model::ProxyNode>& nodes,
                               const model::Options& options, const TunSettings& tun);

}  // namespace borvanek::engineconf
