// Talking to a peer that runs beside the test as a program of its own (a Linux process beside
// Wine, say): a line-by-line control connection on the loopback interface, and trusting the
// peer's test CA the way the system's own clients see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace borvanek::testsupport {

// One request line out, one answer line back, over TCP to 127.0.0.1.
class LineClient {
 public:
  // Empty when nothing listens on the port.
  static std::unique_ptr<LineClient> Connect(int port);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Sends `line` (without its newline) and returns the answer line; empty when the connection
  // broke.
  std::optional<std::string> Ask(std::string_view line);

 private:
  LineClient() = default;
  std::intptr_t socket_ = -1;
  std::string pending_;  // bytes received after the last answer line
};

// Adds a PEM certificate to the machine's trusted roots (Windows: the local machine's Root
// store). False with `why` filled when it cannot; on Linux nothing is done and it is false.
bool TrustRootCA(const std::filesystem::path& pem, std::string& why);

}  // namespace borvanek::testsupport
