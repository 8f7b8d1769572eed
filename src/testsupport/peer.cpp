/*
 * Gives a test a loopback TCP client that exchanges newline-ended lines with a peer, and a call
 * that adds a PEM certificate to the Windows local machine's trusted roots. The socket type, its
 * invalid value and its close call are picked per platform. The client keeps its handle in an
 * intptr_t member, which holds either kind.
 */
#include "testsupport/peer.h"

#include <cstdint>

#include "testsupport/testsupport.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <wincrypt.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace borvanek::testsupport {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
#endif

}  // namespace

std::unique_ptr<LineClient> LineClient::Connect(int port) {
#ifdef _WIN32
  // Winsock is started once per process, on the first Connect; if that fails, this Connect and
  // every later one return null.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return nullptr;
#endif
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Fails when nothing listens on the port; the socket is closed before returning null.
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closeSocket(s);
    return nullptr;
  }
  std::unique_ptr<LineClient> client(new LineClient());
  client->socket_ = static_cast<std::intptr_t>(s);
  return client;
}

LineClient::~LineClient() {
  // -1 means no socket; Connect sets socket_ only after connect succeeds.
  if (socket_ != -1) closeSocket(static_cast<Socket>(socket_));
}

std::optional<std::string> LineClient::Ask(std::string_view line) {
  Socket s = static_cast<Socket>(socket_);
  std::string out = std::string(line) + "\n";
  // send may accept fewer bytes than asked, so the loop resumes where it stopped; 0 or an error
  // ends the exchange with nullopt.
  for (std::size_t sent = 0; sent < out.size();) {
    int n = ::send(s, out.data() + sent, static_cast<int>(out.size() - sent), 0);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    // A line already in pending_ is answered before any read, so extra lines from one recv serve
    // later Ask calls. With pending_ "ok\nnext", this returns "ok" and keeps "next".
    if (std::size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return answer;
    }
    char buf[4096];
    int n = ::recv(s, buf, sizeof buf, 0);
    // 0 means the peer closed; any partial line stays in pending_.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool TrustRootCA(const std::filesystem::path& pem, std::string& why) {
#ifdef _WIN32
  std::string text = ReadAll(pem);
  if (text.empty()) {
    why = "cannot read the CA file";
    return false;
  }
  // With a null buffer this call only reports the DER size; the second call fills der.
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    why = "the CA file holds no PEM certificate";
    return false;
  }
  std::string der(size, '\0');
  CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!root) {
    why = "cannot open the Root store";
    return false;
  }
  // CERT_STORE_ADD_REPLACE_EXISTING lets adding the same certificate a second time succeed instead
  // of failing.
  bool ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(der.data()), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(root, 0);
  if (!ok) why = "the Root store refused the certificate";
  return ok;
#else
  (void)pem;
  why = "only Windows keeps a store of trusted roots for the tests to change";
  return false;
#endif
}

}  // namespace borvanek::testsupport
