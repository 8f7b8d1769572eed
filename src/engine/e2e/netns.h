// Test network of the engine's end-to-end tests and benchmarks: a client and a server network
// namespace joined by a veth pair, with real peers in the server namespace.
//
//   client namespace: 10.200.1.1, default route to the server; resolver 198.18.0.2 (the
//                     engine's adapter DNS) for commands run through InClient.
//   server namespace: 10.200.1.2 with ss-server (aes-256-gcm :8388, chacha20-ietf-poly1305
//                     :8389, aes-128-gcm :8390), the trojan server (:8443, TLS), dnsmasq (:53),
//                     and peers.py on 172.32.0.2 (HTTP :80, HTTPS :443, UDP echo :5353/:443).
//                     10.200.2.11 and 10.200.2.12 are the Shadowsocks servers' outgoing
//                     addresses, so the web server can tell which one carried a request.
//
// The web target is 172.32.0.2: private ranges always go direct by the configuration's rules,
// so the target needs an address outside them. It exists only in the server namespace, and
// the client namespace has no way out but the veth pair, so nothing leaves the machine.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

// Where peers.py lives when BORVANEK_SOURCE_DIR is not set (benchmarks run outside ctest).
#ifndef BORVANEK_E2E_SOURCE
#define BORVANEK_E2E_SOURCE "."
#endif

namespace borvanek::engine::e2e {

namespace fs = std::filesystem;

inline std::string SourceDir() {
  const char* dir = std::getenv("BORVANEK_SOURCE_DIR");
  return dir && *dir ? dir : BORVANEK_E2E_SOURCE;
}

struct Run {
  int rc = -1;
  std::string out;
};

inline Run sh(const std::string& cmd) {
  Run r;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), f)) r.out.append(buf.data(), n);
  int status = ::pclose(f);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Polls until check() holds or the deadline passes.
inline bool eventually(const std::function<bool()>& check, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return check();
}

inline const std::string kWeb = "172.32.0.2";

class Namespaces {
 public:
  std::string client, server, dir;
  std::string behind;  // a namespace routed through the client's, once AddBehind made it
  std::map<std::string, pid_t> peers;  // the processes this test started, by name
  int home = -1;                       // this process's own namespace

  bool Setup(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root for network namespaces";
      return false;
    }
    if (sh("ip netns list").rc != 0) {
      why = "`ip netns` is not available";
      return false;
    }
    for (const char* tool : {"ss-server", "trojan", "dnsmasq", "curl", "python3", "openssl"}) {
      if (sh(std::string("command -v ") + tool).rc != 0) {
        why = std::string(tool) + " is not installed (scripts/setup installs it)";
        return false;
      }
    }
    std::string id = std::to_string(::getpid());
    client = "bvc" + id;
    server = "bvs" + id;
    dir = (fs::temp_directory_path() / ("borvanek-e2e-" + id)).string();
    fs::create_directories(dir);
    std::string vc = "bvc" + id.substr(0, 8) + "a", vs = "bvc" + id.substr(0, 8) + "b";
    std::string script =
        "set -e\n"
        "ip netns add " +
        client +
        "\n"
        "ip netns add " +
        server +
        "\n"
        "ip link add " +
        vc + " type veth peer name " + vs +
        "\n"
        "ip link set " +
        vc + " netns " + client +
        " name eth0\n"
        "ip link set " +
        vs + " netns " + server +
        " name eth0\n"
        "ip -n " +
        client +
        " link set lo up\n"
        "ip -n " +
        server +
        " link set lo up\n"
        "ip -n " +
        client +
        " addr add 10.200.1.1/24 dev eth0\n"
        "ip -n " +
        server +
        " addr add 10.200.1.2/24 dev eth0\n"
        "ip -n " +
        client +
        " link set eth0 up\n"
        "ip -n " +
        server +
        " link set eth0 up\n"
        "ip -n " +
        client +
        " route add default via 10.200.1.2\n"
        "ip -n " +
        server + " addr add " + kWeb +
        "/32 dev lo\n"
        "ip -n " +
        server +
        " addr add 10.200.2.11/32 dev lo\n"
        "ip -n " +
        server +
        " addr add 10.200.2.12/32 dev lo\n"
        "mkdir -p /etc/netns/" +
        client + " /etc/netns/" + server +
        "\n"
        "echo 'nameserver 198.18.0.2' > /etc/netns/" +
        client +
        "/resolv.conf\n"
        "echo 'nameserver 10.200.1.2' > /etc/netns/" +
        server +
        "/resolv.conf\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=trojan.test -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem\n";
    std::ofstream(dir + "/setup.sh") << script;
    if (auto r = sh("bash " + dir + "/setup.sh"); r.rc != 0) {
      why = "namespace setup failed: " + r.out;
      return false;
    }
    StartPeers();
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/var/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      why = "cannot enter the client namespace";
      return false;
    }
    ::close(ns);
    if (!WaitForPeers()) {
      why = "the peers did not come up; logs in " + dir;
      return false;
    }
    return true;
  }

  void StartPeers() {
    nlohmann::json trojan = {
        {"run_type", "server"}, {"local_addr", "10.200.1.2"},
        {"local_port", 8443},   {"remote_addr", "127.0.0.1"},
        {"remote_port", 81},    {"password", {"trojan-secret"}},
        {"log_level", 1},       {"ssl", {{"cert", dir + "/cert.pem"}, {"key", dir + "/key.pem"}}},
    };
    std::ofstream(dir + "/trojan.json") << trojan.dump();
    Spawn("web", "python3 " + SourceDir() + "/src/engine/e2e/peers.py " + kWeb + " " + dir +
                     "/cert.pem " + dir + "/key.pem");
    Spawn("dns",
          "dnsmasq -k -C /dev/null --no-resolv --no-hosts --pid-file= "
          "--listen-address=10.200.1.2 --bind-interfaces "
          "--address=/web.test/" +
              kWeb + " --address=/direct.test/" + kWeb + " --address=/doubleclick.net/" + kWeb +
              " --address=/probe.example.com/" + kWeb);
    SpawnShadowsocks("ss1");
    SpawnShadowsocks("ss2");
    SpawnShadowsocks("ss3");
    Spawn("trojan", "trojan -c " + dir + "/trojan.json");
  }

  struct SS {
    const char* method;
    int port;
    const char* source;
  };
  static SS Shadowsocks(const std::string& name) {
    if (name == "ss1") return {"aes-256-gcm", 8388, "10.200.2.11"};
    if (name == "ss2") return {"chacha20-ietf-poly1305", 8389, "10.200.2.12"};
    return {"aes-128-gcm", 8390, "10.200.2.11"};
  }
  void SpawnShadowsocks(const std::string& name) {
    SS s = Shadowsocks(name);
    Spawn(name, "ss-server -s 10.200.1.2 -p " + std::to_string(s.port) + " -k " + name +
                    "-secret -m " + s.method + " -u -b " + s.source + " -d 10.200.1.2");
  }

  // Starts a peer in the server namespace (or in the one named by where) in a process group
  // of its own, with its output in dir/name.log.
  void Spawn(const std::string& name, const std::string& cmd, const std::string& where = "") {
    // Everything is prepared before fork: the engine's thread may hold the allocator's lock.
    std::string log = dir + "/" + name + ".log";
    std::string full = "exec ip netns exec " + (where.empty() ? server : where) + " " + cmd;
    // The log is emptied here, not in the child: a caller that waits for "ready" in it must not
    // read the last run's while a slow child has not yet opened it.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/bin/sh", "sh", "-c", full.c_str(), nullptr);
      ::_exit(127);
    }
    if (fd >= 0) ::close(fd);
    peers[name] = pid;
  }

  void Stop(const std::string& name) {
    auto it = peers.find(name);
    if (it == peers.end()) return;
    ::kill(it->second, SIGTERM);
    ::waitpid(it->second, nullptr, 0);
    peers.erase(it);
  }

  bool Listening(const std::string& what) {
    return sh("ip netns exec " + server + " ss -Hltnu | grep -q '" + what + "'").rc == 0;
  }

  bool WaitForPeers() {
    return eventually(
        [&] {
          return Listening(kWeb + ":80") && Listening(kWeb + ":443") && Listening(kWeb + ":2222") &&
                 Listening(kWeb + ":2223") && Listening("10.200.1.2:53") &&
                 Listening("10.200.1.2:8388") && Listening("10.200.1.2:8389") &&
                 Listening("10.200.1.2:8390") && Listening("10.200.1.2:8443");
        },
        std::chrono::seconds(20));
  }

  void Teardown() {
    if (home >= 0) {
      ::setns(home, CLONE_NEWNET);
      ::close(home);
    }
    while (!peers.empty()) Stop(peers.begin()->first);
    if (!behind.empty()) sh("ip netns del " + behind);
    if (!client.empty()) {
      sh("ip netns del " + client);
      sh("ip netns del " + server);
      sh("rm -rf /etc/netns/" + client + " /etc/netns/" + server);
    }
    // BORVANEK_E2E_KEEP=1 keeps the peers' logs and the engine log for a look afterwards.
    const char* keep = std::getenv("BORVANEK_E2E_KEEP");
    if (!dir.empty() && !(keep && *keep == '1')) fs::remove_all(dir);
  }

  // A namespace behind the client's (10.200.3.2, its gateway 10.200.3.1 in the client's), as a
  // container or a machine on the client's LAN would be: its traffic is forwarded by the client
  // namespace, so its TCP reaches the engine's adapter as packets.
  bool AddBehind(std::string& why) {
    std::string id = std::to_string(::getpid());
    std::string name = "bvl" + id, veth = "bvl" + id.substr(0, 8) + "a";
    auto r = sh("set -e; ip netns add " + name + "; ip -n " + client + " link add " + veth +
                " type veth peer name eth0 netns " + name + "; ip -n " + client +
                " addr add 10.200.3.1/24 dev " + veth + "; ip -n " + client + " link set " + veth +
                " up; ip -n " + name + " addr add 10.200.3.2/24 dev eth0; ip -n " + name +
                " link set eth0 up; ip -n " + name + " link set lo up; ip -n " + name +
                " route add default via 10.200.3.1; ip netns exec " + client +
                " sysctl -qw net.ipv4.ip_forward=1 2>&1");
    if (r.rc != 0) {
      sh("ip netns del " + name);
      why = "the namespace behind the client's: " + r.out;
      return false;
    }
    behind = name;
    return true;
  }
  Run InBehind(const std::string& cmd) { return sh("ip netns exec " + behind + " " + cmd); }

  // Runs a command in the client namespace (with its resolver).
  Run InClient(const std::string& cmd) { return sh("ip netns exec " + client + " " + cmd); }
  Run Curl(const std::string& url) { return InClient("curl -sS --max-time 5 " + url); }
  // Sends one UDP datagram and prints the answer, or "none" after the time-out.
  Run Udp(const std::string& host, int port, int seconds = 5) {
    return InClient(
        "python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.settimeout(" +
        std::to_string(seconds) + "); s.sendto(b'ping', ('" + host + "', " + std::to_string(port) +
        ")); \ntry: print(s.recv(100).decode())\nexcept OSError: print('none')\"");
  }
};

}  // namespace borvanek::engine::e2e
