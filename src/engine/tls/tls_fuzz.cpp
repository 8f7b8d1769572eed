// Fuzzes what a TLS server sends: the handshake message parsers one by one, and the client
// itself reading the input as the server's side of a connection (record framing, handshake
// reassembly, alerts), which must end in an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/tls/client.h"
#include "engine/tls/messages.h"

namespace tls = borvanek::engine::tls;

namespace {

// The server's side of a connection: hands out the fuzzer's bytes in small pieces, swallows
// what the client writes.
class Replay final : public borvanek::engine::transport::Stream {
 public:
  explicit Replay(std::span<const std::uint8_t> data) : data_(data) {}
  tls::Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    size_t n = std::min({buf.size(), data_.size(), size_t{777}});
    if (n) std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    co_return n;
  }
  tls::Task<void> Write(std::span<const std::uint8_t>) override { co_return; }
  tls::Task<void> CloseWrite() override { co_return; }
  void Close() override { data_ = {}; }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)tls::ParseServerHello(in);
  (void)tls::ParseEncryptedExtensions(in);
  (void)tls::ParseCertificate(in);
  (void)tls::ParseCertificateVerify(in);
  (void)tls::DecompressCertificate(in, {1, 2, 3});
  (void)tls::ReadEd25519Certificate(in);
  if (auto h = tls::ParseClientHello(in)) {
    (void)tls::Ja3(*h);
    (void)tls::Ja4(*h);
  }

  asio::io_context io;
  asio::co_spawn(
      io,
      [in]() -> tls::Task<void> {
        try {
          tls::ClientConfig config;
          config.serverName = "fuzz.test";
          config.allowInsecure = true;
          config.shape = tls::ShapeFor("firefox");
          auto c = co_await tls::Client::Handshake(std::make_unique<Replay>(in), config);
          std::uint8_t buf[4096];
          while (co_await c->ReadSome(buf) > 0) {
          }
        } catch (const std::exception&) {
        }
      },
      asio::detached);
  io.run();
  return 0;
}
