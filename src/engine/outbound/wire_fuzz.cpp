// Fuzzes the parsers that read bytes from the network or the adapter: IPv4 packets, the
// SOCKS-style address, Trojan UDP frames and the Shadowsocks stream and datagram decoders
// (AEAD and 2022).
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/netstack/nat.h"
#include "engine/netstack/packet.h"
#include "engine/outbound/address.h"
#include "engine/outbound/shadowsocks/aead.h"
#include "engine/outbound/shadowsocks/ss2022.h"
#include "engine/outbound/trojan/request.h"

namespace ob = borvanek::engine::outbound;
namespace ns = borvanek::engine::netstack;

// One input goes through every parser in turn. Results are discarded, and each stage only has to
// finish without a crash or sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);

  std::vector<std::byte> packet(reinterpret_cast<const std::byte*>(data),
                                reinterpret_cast<const std::byte*>(data) + size);
  // Only input that parses as IPv4 reaches the rewriters. TCP packets go through TcpNat, with the
  // parity of the input size choosing the last flag, and all other protocols go through Rewrite.
  if (auto p = ns::ParseIPv4(packet)) {
    if (p->protocol == ns::kTCP) {
      ns::TcpNat nat(0xC6120001, 1080, 0xC61200FE);
      nat.Translate(packet, *p, 0, size % 2 == 0);
    } else {
      ns::Rewrite(packet, *p, {1, 2}, {3, 4});
    }
  }

  (void)ob::DecodeAddress(in);
  // Frames are decoded back to back. A failure or size 0 (incomplete) stops the loop, and any
  // other size is nonzero, so the loop always advances and ends.
  for (auto rest = in; !rest.empty();) {
    auto f = ob::trojan::DecodeUDP(rest);
    if (!f || f->size == 0) break;
    rest = rest.subspan(f->size);
  }

  // Static, so the key is derived once per process rather than once per input.
  static const auto key = ob::shadowsocks::DeriveKey("fuzz", 16);
  ob::shadowsocks::Decryptor dec(ob::shadowsocks::Cipher::kAes128Gcm, key);
  ob::shadowsocks::Bytes out;
  // Feeding 7-byte pieces forces the decoder to keep partial lengths and chunks across calls. The
  // first failure stops feeding.
  for (size_t at = 0; at < size; at += 7) {
    if (!dec.Feed(in.subspan(at, std::min<size_t>(7, size - at)), out)) break;
  }
  (void)ob::shadowsocks::OpenPacket(ob::shadowsocks::Cipher::kChacha20Poly1305,
                                    ob::shadowsocks::DeriveKey("fuzz", 32), in);

  // Shadowsocks 2022: the reply header and chunks, and server datagrams of both kinds.
  static const ob::shadowsocks::Bytes key16(16, 7), key32(32, 7);
  ob::shadowsocks::SaltPool pool;
  // Fixed clocks make every time check give the same result on each run of the same input.
  ob::shadowsocks::Response2022 resp(
      ob::shadowsocks::Cipher::kAes128Gcm, key16, ob::shadowsocks::Bytes(16, 1),
      [] { return 1700000000; }, &pool);
  out.clear();
  // 11-byte pieces, so piece edges fall at other offsets than in the 7-byte stream run above.
  for (size_t at = 0; at < size; at += 11) {
    if (!resp.Feed(in.subspan(at, std::min<size_t>(11, size - at)), out)) break;
  }
  ob::shadowsocks::Udp2022 aes(ob::shadowsocks::Cipher::kAes128Gcm, {key16}, 1,
                               [] { return 1700000000; });
  (void)aes.Open(in);
  ob::shadowsocks::Udp2022 chacha(ob::shadowsocks::Cipher::kChacha20Poly1305, {key32}, 1,
                                  [] { return 1700000000; });
  (void)chacha.Open(in);
  return 0;
}
