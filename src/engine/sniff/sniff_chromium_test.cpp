// The QUIC sniffer against a live Chromium, a Linux program started here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/sniff/sniff.h"

namespace borvanek::engine::sniff {
namespace {

// A live Chromium connecting over QUIC to a loopback port where nobody answers: its Initial
// datagrams carry the name it was asked for.
TEST(QuicSniffer, ReadsALiveChromium) {
  // The browser is looked up with the shell's command -v under both common program names. Where
  // neither exists the test is skipped rather than failed.
  const char* browser = nullptr;
  for (const char* b : {"chromium", "chromium-browser"}) {
    if (std::system((std::string("command -v ") + b + " >/dev/null 2>&1").c_str()) == 0) {
      browser = b;
      break;
    }
  }
  if (!browser) GTEST_SKIP() << "Chromium is not installed";
  // A UDP socket on loopback with port 0, so the kernel picks a free port and getsockname then
  // reads which one. Nothing is ever sent back.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // The 30-second receive timeout makes recv fail instead of blocking forever if the browser never
  // sends, which ends the loop below.
  timeval timeout{30, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // The profile directory is named by the test's pid, so parallel runs do not share one. It is
  // removed after the browser is killed.
  auto profile =
      std::filesystem::temp_directory_path() / ("borvanek-sniff-" + std::to_string(getpid()));
  std::string origin = "live.quic.test:" + std::to_string(port);
  std::string args[] = {"--headless=new",
                        "--no-sandbox",
                        "--disable-gpu",
                        "--no-first-run",
                        "--user-data-dir=" + profile.string(),
                        "--enable-quic",
                        "--origin-to-force-quic-on=" + origin,
                        "--host-resolver-rules=MAP live.quic.test 127.0.0.1",
                        "https://" + origin + "/"};
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(browser)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child silences the browser's output. If exec fails it exits with 127, and the parent
    // then simply receives nothing.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(browser, argv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  QuicSniffer sniffer;
  Result r;
  std::vector<std::uint8_t> buf(65535);
  // At most eight datagrams are read. The loop stops at kFound or kNotThis, or when recv fails or
  // times out.
  for (int i = 0; i < 8 && r.status != Status::kFound; ++i) {
    ssize_t n = recv(sock, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    r = sniffer.Add(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (r.status == Status::kNotThis) break;
  }
  // The browser is killed and reaped before the checks, so a failing expectation leaves no process
  // behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(sock);
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  EXPECT_EQ(r.status, Status::kFound);
  EXPECT_EQ(r.host, "live.quic.test");
}

}  // namespace
}  // namespace borvanek::engine::sniff
