// Test certificates, made at test time with the openssl command: a CA and a server certificate
// it signs for localhost and 127.0.0.1, and a self-signed stranger for the same names.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "subscription/testserver/server.h"

namespace borvanek::testserver {
namespace {

// Output is sent to /dev/null to keep openssl's chatter out of the test log. A non-zero exit
// throws with the command as given, so the failing step is named.
void Run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    throw std::runtime_error("test certificates: command failed: " + command);
  }
}

// mkdtemp gives each process a fresh folder. The CA must exist before it signs the server's
// request. The stranger is self-signed, so a client that trusts only ca.pem rejects it even though
// its names match.
PKI Make() {
  char tmpl[] = "/tmp/borvanek-pki-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("test certificates: no temporary folder");
  PKI p;
  p.dir = tmpl;
  p.caFile = p.dir + "/ca.pem";
  p.certFile = p.dir + "/server.pem";
  p.keyFile = p.dir + "/server.key";
  p.strangerCertFile = p.dir + "/stranger.pem";
  p.strangerKeyFile = p.dir + "/stranger.key";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  {
    // The closing brace flushes and closes the extension file before openssl reads it during
    // signing.
    std::ofstream ext(p.dir + "/server.ext");
    ext << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  Run("openssl req -x509 " + ec + " -keyout " + p.dir + "/ca.key -out " + p.caFile +
      " -days 2 -subj '/CN=Borvanek Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  // The request carries only the common name; the alternative names and usage come from the
  // extension file when the CA signs it.
  Run("openssl req " + ec + " -keyout " + p.keyFile + " -out " + p.dir +
      "/server.csr -subj /CN=localhost");
  Run("openssl x509 -req -in " + p.dir + "/server.csr -CA " + p.caFile + " -CAkey " + p.dir +
      "/ca.key -CAcreateserial -days 2 -extfile " + p.dir + "/server.ext -out " + p.certFile);
  Run("openssl req -x509 " + ec + " -keyout " + p.strangerKeyFile + " -out " + p.strangerCertFile +
      " -days 2 -subj /CN=localhost -addext " + names);
  return p;
}

}  // namespace

// The certificates are made once, on the first call; the static local's initialisation is safe
// even if several tests reach it at once. The folder is removed when the process exits.
const PKI& TestPKI() {
  static const PKI pki = [] {
    PKI p = Make();
    // atexit takes a plain function pointer, so the lambda cannot capture; the path reaches it
    // through this static.
    static std::string dir = p.dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return p;
  }();
  return pki;
}

}  // namespace borvanek::testserver
