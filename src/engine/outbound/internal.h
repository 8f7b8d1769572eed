// Constructors of the outbounds, shared between the files of the package.
#pragma once

#include "engine/outbound/outbound.h"

namespace borvanek::engine::outbound {

std::unique_ptr<Outbound> MakeFreedom(Environment& env);
std::unique_ptr<Outbound> MakeBlackhole();
std::unique_ptr<PacketConn> OpenDirectUDP(asio::any_io_executor ex, Environment& env);
// The proxy protocols, each over the dialer built from the outbound's stream settings. An
// error names what the protocol cannot honour; Make puts the outbound and protocol in front.
base::Result<std::unique_ptr<Outbound>> MakeShadowsocks(const config::Outbound& cfg,
                                                        const config::ShadowsocksSettings& s,
                                                        std::unique_ptr<transport::Dialer> dialer,
                                                        Environment& env);
base::Result<std::unique_ptr<Outbound>> MakeShadowsocks2022(
    const config::ShadowsocksSettings& s, std::unique_ptr<transport::Dialer> dialer, bool udp,
    Environment& env);
base::Result<std::unique_ptr<Outbound>> MakeTrojan(const config::TrojanSettings& s,
                                                   std::unique_ptr<transport::Dialer> dialer);
// VlessStreamSettings: the stream settings a VLESS outbound dials with (the Vision flow needs
// our own TLS client, so "tls" without a fingerprint gets Chrome's shape there).
config::StreamSettings VlessStreamSettings(const config::VlessSettings& s,
                                           const config::StreamSettings& stream);
base::Result<std::unique_ptr<Outbound>> MakeVless(const config::VlessSettings& s,
                                                  const config::StreamSettings& stream,
                                                  std::unique_ptr<transport::Dialer> dialer);
base::Result<std::unique_ptr<Outbound>> MakeVmess(const config::VmessSettings& s,
                                                  std::unique_ptr<transport::Dialer> dialer);

// The server's host as text: the address when the document gave one, else the name.
std::string ServerHost(const config::Endpoint& e);

}  // namespace borvanek::engine::outbound
