// Fuzzes what VLESS and VMess read from a server: the VLESS response header, datagrams and XUDP
// frames, the port-first address, the VMess response header and body chunks (every security and
// option set), fed in pieces.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/outbound/address.h"
#include "engine/outbound/vless/header.h"
#include "engine/outbound/vless/xudp.h"
#include "engine/outbound/vmess/aead.h"

namespace ob = borvanek::engine::outbound;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)ob::vless::ParseResponse(in);
  (void)ob::DecodePortAddress(in);
  for (auto rest = in; !rest.empty();) {
    auto p = ob::vless::DecodePacket(rest);
    if (p.size == 0) break;
    rest = rest.subspan(p.size);
  }
  for (auto rest = in; !rest.empty();) {
    auto f = ob::vless::ReadXudp(rest);
    if (!f || f->size == 0) break;
    rest = rest.subspan(f->size);
  }

  static const ob::vmess::Block key{1, 2, 3}, iv{4, 5, 6};
  (void)ob::vmess::OpenResponse(key, iv, size ? data[0] : 0, in);
  struct Mode {
    ob::vmess::Security security;
    std::uint8_t options;
  } modes[] = {
      {ob::vmess::Security::kAes128Gcm,
       ob::vmess::kChunkStream | ob::vmess::kChunkMasking | ob::vmess::kGlobalPadding},
      {ob::vmess::Security::kChacha20Poly1305, ob::vmess::kChunkStream},
      {ob::vmess::Security::kNone, ob::vmess::kChunkStream | ob::vmess::kChunkMasking},
  };
  for (const auto& m : modes) {
    ob::vmess::ChunkOpener opener(m.security, m.options, key, iv);
    ob::Bytes payload;
    for (size_t at = 0; at < size; at += 5) {
      opener.Push(in.subspan(at, std::min<size_t>(5, size - at)));
      auto st = opener.Next(payload);
      if (!st || *st == ob::vmess::ChunkOpener::State::kEnd) break;
    }
  }
  return 0;
}
