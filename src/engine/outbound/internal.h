// Constructors of the outbounds, shared between the files of the package.
#pragma once

#include "engine/outbound/outbound.h"

namespace borvanek::engine::outbound {

std::unique_ptr<Outbound> MakeFreedom(Environment& env);
std::unique_ptr<Outbound> MakeBlackhole();
std::unique_ptr<PacketConn> OpenDirectUDP(asio::any_io_executor ex, Environment& env);
base::Result<std::unique_ptr<Outbound>> MakeShadowsocks(const config::Outbound& cfg,
                                                        const config::ShadowsocksSettings& s,
                                                        Environment& env);
base::Result<std::unique_ptr<Outbound>> MakeShadowsocks2022(const config::Outbound& cfg,
                                                            const config::ShadowsocksSettings& s,
                                                            Environment& env);
base::Result<std::unique_ptr<Outbound>> MakeTrojan(const config::Outbound& cfg,
                                                   const config::TrojanSettings& s,
                                                   Environment& env);

// Header-then-data: a stream layer that sends a protocol header in front of the first data it
// writes (or before its first read, for protocols where the server speaks first).
std::string ServerHost(const config::Endpoint& e);

}  // namespace borvanek::engine::outbound
