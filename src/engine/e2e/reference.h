// The reference proxy servers of the protocol table: xray (built by scripts/peers), Debian's
// v2ray and sing-box (scripts/peers), each serving VLESS, VMess and Trojan over the transports
// and security layers the configuration builder can produce, in the server namespace.
//
// Ports: xray 10001-10099, v2ray 20001-20099, sing-box 30001-30099, all on 10.200.1.2. TLS
// uses a certificate for "proxy.test" from a test CA that the engine trusts through
// SSL_CERT_FILE (set by the test for its own process only).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/e2e/netns.h"

namespace borvanek::engine::e2e {

inline const std::string kUuid = "0b7d2a4e-3c1f-4d5e-8a9b-1c2d3e4f5a6b";
inline const std::string kTrojanPassword = "table-secret";

enum class Peer { kXray, kV2ray, kSingBox };

// One inbound of a reference server.
struct Inbound {
  Peer peer;
  int port;
  std::string protocol{};  // "vless", "vmess", "trojan"
  std::string network{};   // "raw", "ws", "httpupgrade", "grpc", "kcp", "xhttp"
  bool tls = false;
  bool httpHeader = false;  // raw with the HTTP header camouflage
  std::string path{};       // ws / httpupgrade / xhttp; the service name for grpc
  bool multiMode = false;   // grpc: the client asks for TunMulti (servers serve both)
  std::string kcpHeader{};  // kcp: the camouflage header type ("" = none)
  std::string seed{};       // kcp: the obfuscation seed
};

inline std::string PeerName(Peer p) {
  switch (p) {
    case Peer::kXray:
      return "xray";
    case Peer::kV2ray:
      return "v2ray";
    case Peer::kSingBox:
      return "sing-box";
  }
  return "";
}

// xray and v2ray read the same configuration shape (v2ray says "tcp" for "raw").
inline nlohmann::json V2flyInbound(const Inbound& in, const std::string& dir) {
  nlohmann::json settings;
  if (in.protocol == "vless")
    settings = {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}};
  else if (in.protocol == "vmess")
    settings = {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}};
  else
    settings = {{"clients", {{{"password", kTrojanPassword}}}}};
  bool v2ray = in.peer == Peer::kV2ray;
  nlohmann::json stream = {{"network", in.network == "raw" && v2ray ? "tcp" : in.network}};
  if (in.network == "ws") {
    stream["wsSettings"] = {{"path", in.path}};
    // v2ray 4.34 reads early data only when told to, and then only from the path after the
    // configured one (it knows no "earlyDataHeaderName"); xray always reads the
    // Sec-WebSocket-Protocol header, as clients send it for "?ed=".
    if (v2ray) stream["wsSettings"]["maxEarlyData"] = 2048;
  }
  if (in.network == "httpupgrade") stream["httpupgradeSettings"] = {{"path", in.path}};
  if (in.network == "xhttp") stream["xhttpSettings"] = {{"path", in.path}};  // every mode
  if (in.network == "grpc") stream["grpcSettings"] = {{"serviceName", in.path}};
  if (in.network == "kcp" && v2ray) {
    stream["kcpSettings"] = {{"header", {{"type", in.kcpHeader.empty() ? "none" : in.kcpHeader}}}};
    if (!in.seed.empty()) stream["kcpSettings"]["seed"] = in.seed;
  } else if (in.network == "kcp") {
    // xray describes the same wire as UDP masks: the header's, then plain or sealed mKCP.
    stream["kcpSettings"] = nlohmann::json::object();
    nlohmann::json masks = nlohmann::json::array();
    if (!in.kcpHeader.empty() && in.kcpHeader != "none")
      masks.push_back(
          {{"type", "header-" + (in.kcpHeader == "wechat-video" ? "wechat" : in.kcpHeader)}});
    if (in.seed.empty())
      masks.push_back({{"type", "mkcp-original"}});
    else
      masks.push_back({{"type", "mkcp-aes128gcm"}, {"settings", {{"password", in.seed}}}});
    stream["finalmask"] = {{"udp", masks}};
  }
  if (in.httpHeader)
    stream[v2ray ? "tcpSettings" : "rawSettings"] = {{"header", {{"type", "http"}}}};
  if (in.tls) {
    stream["security"] = "tls";
    stream["tlsSettings"] = {
        {"certificates",
         {{{"certificateFile", dir + "/proxy.pem"}, {"keyFile", dir + "/proxy.key"}}}}};
  }
  return {{"listen", "10.200.1.2"},
          {"port", in.port},
          {"protocol", in.protocol},
          {"settings", settings},
          {"streamSettings", stream}};
}

inline nlohmann::json SingBoxInbound(const Inbound& in, const std::string& dir) {
  nlohmann::json j = {{"type", in.protocol}, {"listen", "10.200.1.2"}, {"listen_port", in.port}};
  if (in.protocol == "trojan")
    j["users"] = {{{"password", kTrojanPassword}}};
  else
    j["users"] = {{{"uuid", kUuid}}};
  if (in.network == "ws")
    // Early data in the handshake's Sec-WebSocket-Protocol header, as xray's clients send it.
    j["transport"] = {{"type", "ws"},
                      {"path", in.path},
                      {"max_early_data", 2048},
                      {"early_data_header_name", "Sec-WebSocket-Protocol"}};
  if (in.network == "httpupgrade") j["transport"] = {{"type", "httpupgrade"}, {"path", in.path}};
  if (in.network == "grpc") j["transport"] = {{"type", "grpc"}, {"service_name", in.path}};
  if (in.tls)
    j["tls"] = {{"enabled", true},
                {"certificate_path", dir + "/proxy.pem"},
                {"key_path", dir + "/proxy.key"}};
  return j;
}

// Writes the test CA and the server certificate into dir (ca.pem, proxy.pem, proxy.key).
inline bool MakeCertificates(const std::string& dir) {
  std::string s =
      "set -e\ncd " + dir +
      "\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=borvanek-test-ca -keyout ca.key -out ca.pem 2>/dev/null\n"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=proxy.test "
      "-keyout proxy.key -out proxy.csr 2>/dev/null\n"
      "printf 'subjectAltName=DNS:proxy.test\\n' > san.cnf\n"
      "openssl x509 -req -in proxy.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile san.cnf -out proxy.pem 2>/dev/null\n";
  std::ofstream(dir + "/certs.sh") << s;
  return sh("bash " + dir + "/certs.sh").rc == 0;
}

// Starts each reference server that is installed with its inbounds; returns the peers that
// could not start (not installed) so their rows can say why they were skipped.
inline std::vector<Peer> StartReferenceServers(Namespaces& ns, const std::vector<Inbound>& all,
                                               std::string& missing) {
  std::vector<Peer> started;
  auto paths = [&](Peer p) -> std::string {
    if (p == Peer::kV2ray) return sh("command -v v2ray").out;
    auto r = sh("bash " + SourceDir() + "/scripts/peers --path " + PeerName(p));
    return r.rc == 0 ? r.out : "";
  };
  for (Peer p : {Peer::kXray, Peer::kV2ray, Peer::kSingBox}) {
    std::string bin = paths(p);
    while (!bin.empty() && (bin.back() == '\n' || bin.back() == ' ')) bin.pop_back();
    if (bin.empty()) {
      missing += PeerName(p) + " is not available (scripts/setup, scripts/peers); ";
      continue;
    }
    nlohmann::json inbounds = nlohmann::json::array();
    for (const auto& in : all)
      if (in.peer == p)
        inbounds.push_back(p == Peer::kSingBox ? SingBoxInbound(in, ns.dir)
                                               : V2flyInbound(in, ns.dir));
    nlohmann::json doc;
    std::string file = ns.dir + "/" + PeerName(p) + ".json";
    if (p == Peer::kSingBox) {
      doc = {{"log", {{"level", "warn"}}},
             {"inbounds", inbounds},
             {"outbounds", {{{"type", "direct"}}}}};
      std::ofstream(file) << doc.dump(2);
      ns.Spawn(PeerName(p), bin + " run -c " + file);
    } else {
      doc = {{"log", {{"loglevel", "warning"}}},
             {"inbounds", inbounds},
             {"outbounds", {{{"protocol", "freedom"}}}}};
      std::ofstream(file) << doc.dump(2);
      ns.Spawn(PeerName(p), bin + (p == Peer::kXray ? " run -c " : " -config ") + file);
    }
    started.push_back(p);
  }
  return started;
}

}  // namespace borvanek::engine::e2e
