// A reference proxy server (xray, sing-box from scripts/peers) run on loopback as the far end
// of a test: its binary, a free port, the process and its log.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace borvanek::engine::e2e {

namespace fs = std::filesystem;

// The binary's path, or "" when scripts/peers cannot provide it.
inline std::string peerPath(const std::string& name) {
  // The source tree comes from BORVANEK_SOURCE_DIR; when it is unset or empty, the script path is
  // relative to the current directory.
  const char* src = std::getenv("BORVANEK_SOURCE_DIR");
  std::string cmd =
      std::string(src && *src ? src : ".") + "/scripts/peers --path " + name + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[4096];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // A nonzero exit from the script, or a failed wait, yields "" whatever was printed.
  if (::pclose(f) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are trimmed first; a printed path that does not exist on disk also yields
  // "".
  return fs::exists(out) ? out : "";
}

inline std::uint16_t freePort() {
  asio::io_context io;
  // Port 0 lets the kernel pick a free TCP port, and the UDP socket then binds the same number
  // (throwing if UDP holds it), so the port was free for both protocols at that moment; both close
  // on return.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket u(io, {asio::ip::make_address("127.0.0.1"), a.local_endpoint().port()});
  return a.local_endpoint().port();
}

// A reference server process, stopped when the object goes.
class RefServer {
 public:
  RefServer(const std::string& binary, const nlohmann::json& config, const std::string& args) {
    dir_ = fs::temp_directory_path() /
           ("borvanek-ss-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.json") << config.dump();
    // exec makes the shell replace itself with the server, so pid_ is the server's own pid and the
    // destructor's SIGTERM reaches it; stdout and stderr both go to the file Log reads.
    std::string cmd = "exec " + binary + " " + args + " " + (dir_ / "config.json").string() + " >" +
                      (dir_ / "log").string() + " 2>&1";
    pid_ = ::fork();
    // In the child, _exit(127) is reached only if execl fails; a failed fork leaves pid_ at -1,
    // which the destructor skips.
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~RefServer() {
    // waitpid reaps the child before its directory, configuration and log are removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string Log() const {
    std::ifstream f(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
};

inline bool waitListening(std::uint16_t port) {
  // 100 attempts 100 ms apart: about ten seconds before giving up.
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Echo servers for the far side of a reference server.
inline asio::awaitable<void> echoTcp(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    // The shared_ptr is copied into the connection's coroutine, keeping the socket alive while
    // that echo loop runs and the accept loop moves on.
    auto s = std::make_shared<asio::ip::tcp::socket>(
        co_await acceptor.async_accept(asio::use_awaitable));
    asio::co_spawn(
        acceptor.get_executor(),
        [s]() -> asio::awaitable<void> {
          std::vector<char> buf(65536);
          for (;;) {
            auto [ec, n] = co_await s->async_read_some(
                asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
            // EOF and errors both end the loop; the send side is then half-closed so the client
            // sees end of stream after its echoed data.
            if (ec) break;
            co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::use_awaitable);
          }
          asio::error_code ignored;
          s->shutdown(asio::socket_base::shutdown_send, ignored);
        },
        asio::detached);
  }
}

inline asio::awaitable<void> echoUdp(asio::ip::udp::socket& s) {
  // 65536 bytes holds any UDP datagram; each goes back to the endpoint it came from.
  std::vector<char> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await s.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
  }
}

}  // namespace borvanek::engine::e2e
