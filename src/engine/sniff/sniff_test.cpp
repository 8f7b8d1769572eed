/*
 * Tests the TLS, HTTP and QUIC sniffers against real inputs: ClientHellos that OpenSSL writes into
 * memory, a table of HTTP request heads, and two recorded Chromium Initial datagrams read from
 * testdata. Each test checks for kFound with the lower-cased host, kNeedMore for input that is
 * still incomplete, and kNotThis for other protocols or for messages that carry no name.
 */
#include "engine/sniff/sniff.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace borvanek::engine::sniff {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first flight of a real TLS client (OpenSSL) asking for `sni` (none when empty).
Bytes ClientHello(const char* sni) {
  // No socket is used: memory BIOs stand in for the network, so the handshake stops once it has
  // written the hello, and the hello's bytes can be read out of `out`. SSL_set_bio hands both BIOs
  // to `ssl`, so SSL_free releases them.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (sni[0]) SSL_set_tlsext_host_name(ssl, sni);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants to read the server's answer; the hello is in `out`
  Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)));
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return bytes;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SniffTLS, ReadsTheServerNameOfARealClientHello) {
  Bytes hello = ClientHello("Www.Example.COM");
  ASSERT_GT(hello.size(), 100u);
  Result r = SniffTLS(hello);
  EXPECT_EQ(r.status, Status::kFound);
  EXPECT_EQ(r.protocol, Protocol::kTLS);
  EXPECT_EQ(r.host, "www.example.com");
  EXPECT_EQ(Host(hello), "www.example.com");
  // Every cut of the hello asks for more, never guesses.
  for (std::size_t n = 0; n < hello.size(); ++n) {
    // Every proper prefix is checked, from zero bytes up to one byte short of the whole hello.
    EXPECT_EQ(SniffTLS(std::span(hello).first(n)).status, Status::kNeedMore) << n;
  }
  // A complete hello without a server name is a TLS message with no name in it, so the answer is
  // final rather than a wait.
  EXPECT_EQ(SniffTLS(ClientHello("")).status, Status::kNotThis);
}

TEST(SniffTLS, JoinsAHelloSplitOverTwoRecords) {
  Bytes hello = ClientHello("split.example.net");
  // Bytes 3 and 4 of the record header hold the body length, and the assertion checks that OpenSSL
  // sent the hello as exactly one record.
  std::size_t len = static_cast<std::size_t>(hello[3] << 8 | hello[4]);
  ASSERT_EQ(hello.size(), 5 + len);
  std::size_t half = len / 2;
  Bytes two;
  // The same handshake bytes are rebuilt as two records, each half with its own five-byte header
  // and length. For example, a 301-byte body becomes records of 150 and 151 bytes.
  for (auto [from, size] : {std::pair{std::size_t{5}, half}, std::pair{5 + half, len - half}}) {
    two.insert(two.end(),
               {22, 3, 1, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    two.insert(two.end(), hello.begin() + static_cast<std::ptrdiff_t>(from),
               hello.begin() + static_cast<std::ptrdiff_t>(from + size));
  }
  // With only the first record present the hello is cut short, so the sniffer must wait rather
  // than refuse.
  EXPECT_EQ(SniffTLS(std::span(two).first(5 + half)).status, Status::kNeedMore);
  Result r = SniffTLS(two);
  EXPECT_EQ(r.status, Status::kFound);
  EXPECT_EQ(r.host, "split.example.net");
}

TEST(SniffTLS, RefusesOtherRecords) {
  const Bytes cases[] = {
      {23, 3, 3, 0, 5, 1, 2, 3, 4, 5},  // application data
      {22, 2, 0},                       // SSL 2 era version
      {22, 3, 3, 0, 4, 2, 0, 0, 0},     // ServerHello
      Text("GET / HTTP/1.1\r\n"),
  };
  for (const Bytes& c : cases) EXPECT_EQ(SniffTLS(c).status, Status::kNotThis);
}

TEST(SniffHTTP, Table) {
  struct Case {
    std::string text;
    Status status;
    std::string host;
  };
  // The found cases show optional whitespace and a port being stripped, brackets removed from an
  // IPv6 literal and a trailing dot dropped. A head that ends at the blank line without Host, a
  // name with a space, a non-HTTP version or a lower-case method gives kNotThis.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", Status::kFound, "example.com"},
      {"POST /x HTTP/1.0\r\nUser-Agent: t\r\nhost:  api.example.org:8080 \r\n", Status::kFound,
       "api.example.org"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", Status::kFound, "2001:db8::1"},
      {"HEAD / HTTP/1.1\r\nHost: example.com.\r\n\r\n", Status::kFound, "example.com"},
      {"GE", Status::kNeedMore, ""},
      {"GET /index.html HTTP/1.1", Status::kNeedMore, ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", Status::kNeedMore, ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", Status::kNotThis, ""},
      {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", Status::kNotThis, ""},
      {"GET / SPDY/3\r\nHost: example.com\r\n\r\n", Status::kNotThis, ""},
      {"SSH-2.0-OpenSSH_9.2\r\n", Status::kNotThis, ""},
      {"get / HTTP/1.1\r\nHost: example.com\r\n\r\n", Status::kNotThis, ""},
  };
  for (const Case& c : cases) {
    Result r = SniffHTTP(Text(c.text));
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.host, c.host) << c.text;
  }
}

TEST(Sniff, OnlyTheEnabledProtocols) {
  Bytes hello = ClientHello("tls.example");
  Bytes request = Text("GET / HTTP/1.1\r\nHost: http.example\r\n\r\n");
  EXPECT_EQ(Sniff(hello, true, true).host, "tls.example");
  EXPECT_EQ(Sniff(hello, true, false).status, Status::kNotThis);
  EXPECT_EQ(Sniff(request, true, true).host, "http.example");
  EXPECT_EQ(Sniff(request, false, true).status, Status::kNotThis);
  EXPECT_EQ(Sniff(Text("G"), true, true).status, Status::kNeedMore);
  // Empty input could still turn into either protocol, so the combined answer is kNeedMore.
  EXPECT_EQ(Sniff({}, true, true).status, Status::kNeedMore);
  EXPECT_EQ(Host(Text("\x00\x01garbage")), std::nullopt);
}

Bytes Fixture(const char* name) {
  // Test data is found under BORVANEK_SOURCE_DIR, or relative to the working directory when that
  // is unset. A missing file yields an empty vector, which the size assertions then catch.
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/src/engine/sniff/testdata/" + name,
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Two Initial datagrams Chromium sent for https://quic.test:4433/: its ClientHello spans both.
TEST(QuicSniffer, ReadsAHelloSpreadOverTwoDatagrams) {
  Bytes first = Fixture("chromium_initial_1.bin");
  Bytes second = Fixture("chromium_initial_2.bin");
  ASSERT_EQ(first.size(), 1250u);
  ASSERT_EQ(second.size(), 1250u);
  {
    QuicSniffer s;
    EXPECT_EQ(s.Add(first).status, Status::kNeedMore);
    Result r = s.Add(second);
    EXPECT_EQ(r.status, Status::kFound);
    EXPECT_EQ(r.protocol, Protocol::kQUIC);
    EXPECT_EQ(r.host, "quic.test");
  }
  {
    QuicSniffer s;  // the second part first
    // Fed in reverse order, the sniffer must still wait after the later part and find the name
    // once the earlier part arrives.
    EXPECT_EQ(s.Add(second).status, Status::kNeedMore);
    EXPECT_EQ(s.Add(first).host, "quic.test");
  }
}

TEST(QuicSniffer, RefusesWhatIsNotAnInitial) {
  Bytes tampered = Fixture("chromium_initial_1.bin");
  tampered[100] ^= 1;  // the AEAD tag no longer matches
  Bytes v2 = Fixture("chromium_initial_1.bin");
  v2[4] = 2;  // another version
  Bytes shortHeader = Fixture("chromium_initial_1.bin");
  shortHeader[0] = 0x40;
  Bytes dns = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& [name, bytes] : {std::pair{"tampered", tampered}, std::pair{"version", v2},
                                    std::pair{"short header", shortHeader}, std::pair{"dns", dns},
                                    std::pair{"empty", Bytes{}}}) {
    // Each case gets a fresh sniffer, so no state left by an earlier case can change the answer.
    // Each must be refused at its first datagram.
    QuicSniffer s;
    EXPECT_EQ(s.Add(bytes).status, Status::kNotThis) << name;
  }
}

}  // namespace
}  // namespace borvanek::engine::sniff
