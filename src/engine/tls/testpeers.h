// Test helpers: a throw-away CA with "tls.test" leaves, and server processes on loopback.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/text.h"
#include "engine/tls/crypto.h"

namespace borvanek::engine::tls::testing {

namespace fs = std::filesystem;

// A directory named after the process id, deleted with all its contents when the object is
// destroyed.
struct Tmp {
  fs::path dir;
  Tmp() {
    dir = fs::temp_directory_path() / ("borvanek-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Tmp() { fs::remove_all(dir); }
  std::string operator/(const std::string& f) const { return (dir / f).string(); }
};

// Discards all output; returns the shell's status, 0 on success.
inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A test CA and leaves for "tls.test": ECDSA P-256 and RSA (which signs with RSA-PSS).
struct Certs {
  Tmp tmp;
  bool ok = false;
  // All steps are chained with &&, so ok is true only if every one of them succeeded; the
  // subjectAltName file gives both leaves the name "tls.test" that clients check.
  Certs() {
    std::string d = tmp.dir.string();
    ok = run("cd " + d +
             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
             "-days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem"
             " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
             "-subj /CN=tls.test -keyout ec.key -out ec.csr"
             " && openssl req -newkey rsa:2048 -nodes -subj /CN=tls.test -keyout rsa.key "
             "-out rsa.csr"
             " && printf 'subjectAltName=DNS:tls.test\\n' > ext.cnf"
             " && openssl x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
             "-extfile ext.cnf -out ec.pem"
             " && openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
             "-extfile ext.cnf -out rsa.pem") == 0;
  }
  // Builds a new store on each call holding only the test CA; the shared_ptr frees it with
  // X509_STORE_free.
  std::shared_ptr<X509_STORE> roots() const {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_load_file(s, (tmp / "ca.pem").c_str());
    return std::shared_ptr<X509_STORE>(s, X509_STORE_free);
  }
};

// Binds port 0 to learn a port the OS chooses; the acceptor closes on return, freeing the port for
// the caller.
inline std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A server process on loopback, stopped with its process group.
struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
  // The child calls setsid, so its process group id equals pid and the destructor's kill(-pid)
  // reaches the shell and everything it started. Exit code 127 means exec failed. The parent tries
  // to connect up to 100 times, 50 ms apart, and returns even if the port never opens.
  Server(const std::string& cmd, std::uint16_t p) : port(p) {
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
    // Wait until it listens.
    for (int i = 0; i < 100; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      asio::error_code ec;
      s.connect({asio::ip::address_v4::loopback(), port}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// Asks scripts/peers (under BORVANEK_SOURCE_DIR, or the current directory) for a peer's path;
// keeps only the first output line without its line ending, and returns empty when it cannot run.
inline std::string peerPath(const char* name) {
  const char* src = std::getenv("BORVANEK_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/scripts/peers";
  FILE* f = ::popen(("bash " + script + " --path " + name + " 2>/dev/null").c_str(), "r");
  if (!f) return "";
  char buf[4096] = {};
  std::string out = fgets(buf, sizeof buf, f) ? buf : "";
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Unpadded URL-safe base64, the form the REALITY privateKey takes in the server config.
inline std::string b64url(ByteView b) {
  return base::EncodeBase64RawURL(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

struct KeyPair {
  Bytes priv, pub;
};
// Generates a key with OpenSSL and copies its raw private and public halves, each 32 bytes.
inline KeyPair x25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  KeyPair kp{Bytes(32), Bytes(32)};
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, kp.priv.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, kp.pub.data(), &n);
  EVP_PKEY_free(k);
  return kp;
}

}  // namespace borvanek::engine::tls::testing
