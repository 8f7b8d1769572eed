// The engine under load against ss-local, both to the same ss-server (aes-256-gcm) in the test
// network of the end-to-end tests (needs root). Each client runs as a process of its own so
// that its memory, CPU and system calls can be read from outside; our own load generator
// drives both (through the engine's adapter, or through ss-local's SOCKS port), against a small
// server of ours in the server namespace. Three rounds; the table shows medians and the
// engine/ss-local ratio.
//
//   scale_bench                  the whole table
//   scale_bench --rounds N       fewer or more rounds
//   scale_bench --memory         the rows up to the memory after the 5,000 close only (the
//                                sequential requests stay: they touch what the peak counts)
//   scale_bench --bulk N         the bulk downloads only: N through each client, in turns, with
//                                the CPU per GB of every process on the path
//   scale_bench --udp            the UDP rows only, for every protocol that carries UDP: the
//                                engine against ss-local, and against xray's own client (SOCKS)
//                                to one xray server for Shadowsocks 2022, VLESS, VMess, Trojan
//   scale_bench --udp --only TEXT  just the UDP rows whose name holds TEXT (e.g. "ss aes")
//   scale_bench --requests       only the TCP request rows (rate, CPU, system calls, first byte)
//   SCALE_BENCH_STRACE=1         system calls counted by strace, which lists them by name
//   SCALE_BENCH_PERF=PREFIX      a perf profile with call chains (PREFIX.PID) instead of each
//                                system call count
//   SCALE_BENCH_REQUESTS=N       N sequential short requests instead of 1,000 (a longer window
//                                for a profile or a trace)
//   SCALE_BENCH_SWITCHES=1       each thread's context switches per short request (voluntary:
//                                it waited; involuntary: it was preempted)
//   SCALE_BENCH_BULK_TRACE=DIR   strace of the client and the server during each bulk download
//   SCALE_BENCH_BULK_PERF=DIR    a profile (perf record -g) of both instead
//   SCALE_BENCH_DROPS=1          after each 10,000/s UDP run, where datagrams were dropped: UDP
//                                counters, each socket's drops with its owner, each link's drops
//   (internal) --serve ADDR       the target server: TCP :7000 answers each request with a short
//                                reply and keeps the connection; UDP :7001 echoes; TCP :7002
//                                sends the number of bytes asked for and closes
//   (internal) --engine LINK     runs the engine with one server until SIGTERM
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/text.h"
#include "engine/e2e/load.h"
#include "engine/e2e/netns.h"
#include "engine/e2e/reference.h"
#include "engine/e2e/start.h"
#include "engine/engine.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "measure.h"

namespace borvanek::engine::scale {
namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kReplyPort = 7000, kEchoPort = 7001, kBulkPort = 7002;
const std::string kRequest = "GET / HTTP/1.1\r\nHost: 172.32.0.2\r\n\r\n";
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

void raiseLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// ---- the target server (server namespace) ----

int listenOn(const std::string& addr, int port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::exit(2);
  if (type == SOCK_STREAM) ::listen(fd, 4096);
  return fd;
}

// One download at a time, in this thread: a thread per download would take its CPU time away
// with it when it ends, before the bench reads the process's.
void bulkServer(int lfd) {
  std::vector<char> chunk(1 << 20, 'x');
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char req[64] = {};
    ssize_t n = ::recv(c, req, sizeof req - 1, 0);
    long long left = n > 0 ? std::atoll(req) : 0;
    while (left > 0) {
      ssize_t w = ::send(c, chunk.data(), std::min<long long>(left, chunk.size()), MSG_NOSIGNAL);
      if (w <= 0) break;
      left -= w;
    }
    ::close(c);
  }
}

// The load's own sockets (the sender's and the echo's) hold a burst of replies for as long as the
// machine keeps them from running: what the 10,000/s run loses is then lost by the clients and
// servers it measures, not by the bench itself. (As root the system's cap does not apply.)
void largeBuffers(int fd) {
  int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int serve(const std::string& addr) {
  raiseLimit();
  int tcp = listenOn(addr, kReplyPort, SOCK_STREAM);
  int udp = listenOn(addr, kEchoPort, SOCK_DGRAM);
  largeBuffers(udp);
  std::thread(bulkServer, listenOn(addr, kBulkPort, SOCK_STREAM)).detach();
  int ep = ::epoll_create1(0);
  for (int fd : {tcp, udp}) {
    epoll_event ev{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<epoll_event> evs(256);
  char buf[65536];
  for (;;) {
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == tcp) {
        int c = ::accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0) continue;
        epoll_event ev{EPOLLIN, {.fd = c}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
      } else if (fd == udp) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t r = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (r > 0) ::sendto(udp, buf, r, 0, reinterpret_cast<sockaddr*>(&from), len);
      } else {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ::close(fd);
          continue;
        }
        (void)!::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      }
    }
  }
}

// ---- the engine as a process of its own (client namespace) ----

int runEngine(const std::string& link) {
  auto cfg = ConfigFor(link);
  if (!cfg) return 3;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the engine's thread inherits the mask
  auto inst = Create(std::move(*cfg));
  if (!inst) return 4;
  if (auto st = (*inst)->Start(); !st) {
    std::printf("start: %s\n", st.error().message.c_str());
    return 5;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  ::sigwait(&set, &sig);
  (void)(*inst)->Close();
  return 0;
}

// ---- measuring a process from outside ----

// Counts the process's system calls while `work` runs, and only then: perf starts with its
// counter disabled and is switched on and off around the work through its control pipe, so
// that the attach time and whatever the process does while idle are not charged to the
// requests. With SCALE_BENCH_STRACE=1 the count comes from strace -c instead (attached for the
// whole window, so a little higher), and its table (which calls) goes to stderr.
long long syscalls(pid_t pid, const std::function<void()>& work) {
  std::string out = "/tmp/borvanek-scale-count-" + std::to_string(::getpid());
  const char* env = std::getenv("SCALE_BENCH_STRACE");
  bool strace = env && *env == '1';
  int ctl[2], ack[2];
  if (::pipe(ctl) != 0 || ::pipe(ack) != 0) return -1;
  pid_t counter = ::fork();
  if (counter == 0) {
    std::string p = std::to_string(pid);
    if (const char* record = std::getenv("SCALE_BENCH_PERF"))
      ::execlp("perf", "perf", "record", "-q", "-g", "-F", "20000", "-p", p.c_str(), "-o",
               (record + std::string(".") + p).c_str(), nullptr);
    if (strace) {
      ::execlp("strace", "strace", "-c", "-f", "-p", p.c_str(), "-o", out.c_str(), nullptr);
    } else {
      std::string control = "--control=fd:" + std::to_string(ctl[0]) + "," + std::to_string(ack[1]);
      ::execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--delay=-1",
               control.c_str(), "-p", p.c_str(), "-o", out.c_str(), nullptr);
    }
    ::_exit(127);
  }
  ::close(ctl[0]);
  ::close(ack[1]);
  // perf answers "ack" to each command once it is carried out.
  auto command = [&](const char* what) {
    (void)!::write(ctl[1], what, std::strlen(what));
    char a[16];
    pollfd p{ack[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) (void)!::read(ack[0], a, sizeof a);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached
  // Only perf stat takes commands (not strace, nor a SCALE_BENCH_PERF recording).
  bool controlled = !strace && !std::getenv("SCALE_BENCH_PERF");
  if (controlled) command("enable\n");
  work();
  if (controlled) command("disable\n");
  ::kill(counter, SIGINT);
  ::waitpid(counter, nullptr, 0);
  ::close(ctl[1]);
  ::close(ack[0]);
  std::ifstream in(out);
  std::string line;
  long long count = -1;
  while (std::getline(in, line)) {
    if (strace) {
      std::fprintf(stderr, "%s\n", line.c_str());
      if (line.find(" total") != std::string::npos) {
        std::istringstream f(line);
        double pct, secs, usecs;
        f >> pct >> secs >> usecs >> count;
      }
    } else if (line.find("raw_syscalls") != std::string::npos) {
      count = std::atoll(line.c_str());
    }
  }
  std::filesystem::remove(out);
  return count;
}

// With SCALE_BENCH_RECORD=DIR, records where the process spends its time until
// stopRecording (perf record -g into DIR/<name>.perf.data; SCALE_BENCH_RECORD_EVENT records that
// event instead of CPU samples). -1: nothing recorded.
pid_t startRecording(pid_t pid, const std::string& name) {
  const char* dir = std::getenv("SCALE_BENCH_RECORD");
  if (!dir || !*dir) return -1;
  std::string out = std::string(dir) + "/" + name + ".perf.data";
  pid_t rec = ::fork();
  if (rec == 0) {
    std::string p = std::to_string(pid);
    const char* event = std::getenv("SCALE_BENCH_RECORD_EVENT");  // e.g. a probe on __cxa_throw
    if (event && *event)
      ::execlp("perf", "perf", "record", "-q", "-g", "-e", event, "-p", p.c_str(), "-o",
               out.c_str(), nullptr);
    else
      ::execlp("perf", "perf", "record", "-q", "-g", "-p", p.c_str(), "-o", out.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached
  return rec;
}

void stopRecording(pid_t rec) {
  if (rec <= 0) return;
  ::kill(rec, SIGINT);
  ::waitpid(rec, nullptr, 0);
}

// ---- the load generator (client namespace) ----

struct Via {
  int socksPort = 0;  // 0: straight to the target, through the engine's adapter
};

int openHeld(const Via& via, int count, std::vector<int>& held, std::chrono::seconds limit) {
  return OpenHeld(Target{kWeb, kReplyPort, via.socksPort}, count, kRequest, kReply.size(), held,
                  limit);
}
void closeAll(std::vector<int>& fds) { CloseAll(fds); }

// Blocking helpers with a time-out.
bool readExactly(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

int dial(const Via& via, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa = via.socksPort ? AddressOf("127.0.0.1", via.socksPort) : AddressOf(kWeb, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  if (via.socksPort) {
    // Greeting, then CONNECT once the method is chosen, as curl and browsers do.
    std::string req = SocksConnect(kWeb, port);
    char rep[kSocksReply];
    if (::send(fd, req.data(), 3, 0) != 3 || !readExactly(fd, rep, 2) ||
        ::send(fd, req.data() + 3, req.size() - 3, 0) != static_cast<ssize_t>(req.size() - 3) ||
        !readExactly(fd, rep, kSocksReply - 2)) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// One short request on a fresh connection; its time to first byte (µs) counted from the start
// of the connection (what an application waits), negative on failure. `afterRequest` gets the
// part counted from the request's sending, once the connection (and SOCKS) is set up: the
// proxy's own share, where the SOCKS round trips of one side and the local hand-off of the
// other do not count.
double shortRequest(const Via& via, double* afterRequest = nullptr) {
  auto t0 = Clock::now();
  int fd = dial(via, kReplyPort);
  if (fd < 0) return -1;
  char buf[256];
  double ttfb = -1;
  auto sent = Clock::now();
  if (::send(fd, kRequest.data(), kRequest.size(), 0) == static_cast<ssize_t>(kRequest.size()) &&
      readExactly(fd, buf, 1)) {
    auto now = Clock::now();
    ttfb = std::chrono::duration<double, std::micro>(now - t0).count();
    if (afterRequest) *afterRequest = std::chrono::duration<double, std::micro>(now - sent).count();
    if (!readExactly(fd, buf + 1, kReply.size() - 1)) ttfb = -1;
  }
  ::close(fd);
  return ttfb;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A UDP path to the echo server: straight (through the adapter) or through a SOCKS association.
struct UdpPath {
  int fd = -1, control = -1;
  sockaddr_in relay{};
  bool socks = false;

  bool open(const Via& via) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    largeBuffers(fd);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!via.socksPort) {
      relay = AddressOf(kWeb, kEchoPort);
      return true;
    }
    socks = true;
    control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa = AddressOf("127.0.0.1", via.socksPort);
    if (::connect(control, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    std::string req("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
    char rep[12];
    if (::send(control, req.data(), req.size(), 0) != 13 || !readExactly(control, rep, 12) ||
        rep[3] != 0)
      return false;
    relay = AddressOf("127.0.0.1", 0);
    std::memcpy(&relay.sin_addr, rep + 6, 4);
    std::memcpy(&relay.sin_port, rep + 10, 2);
    return true;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    if (control >= 0) ::close(control);
    fd = control = -1;
  }
  bool send(const std::string& payload) {
    std::string d = payload;
    if (socks) {
      sockaddr_in t = AddressOf(kWeb, kEchoPort);
      std::string h("\x00\x00\x00\x01", 4);
      h.append(reinterpret_cast<const char*>(&t.sin_addr), 4);
      h.append(reinterpret_cast<const char*>(&t.sin_port), 2);
      d = h + payload;
    }
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) ==
           static_cast<ssize_t>(d.size());
  }
  bool receive(int flags = 0) {
    char buf[2048];
    return ::recv(fd, buf, sizeof buf, flags) > 0;
  }
};

// ---- one round for one client ----

struct Round {
  double rssStart = 0, rss1000 = 0, rss5000 = 0, perConnKB = 0, afterClose = 0;
  double rate = 0, cpuPerReq = 0, syscallsPerReq = 0, ttfb = 0, ttfbRequest = 0;
  double udpRtt = 0, udpCpu = 0, firstRtt = 0, udpLoss = 0, udpSyscalls = 0, firstSyscalls = 0,
         secondRtt = 0;
  double at1024 = 0;
  int held1000 = 0, held5000 = 0;
};

struct Client {
  std::string name;
  std::function<std::string(const std::string& extra)> command;  // what to spawn
  Via via;
  std::function<bool()> ready;
};

constexpr int kSequential = 1000, kCounted = 200, kPings = 2000, kFirst = 200;

// The sum over every thread of the process of what read(file of the thread) gives.
template <typename Read>
double sumOverThreads(pid_t pid, const char* file, Read read) {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / file);
    total += read(in);
  }
  return total;
}

// The CPU seconds of every thread of the process from the scheduler's own account (nanoseconds;
// the clock ticks of /proc/PID/stat are too coarse for a few microseconds per datagram).
double schedCPU(pid_t pid) {
  return sumOverThreads(pid, "schedstat", [](std::ifstream& in) {
    double ns = 0;
    return in >> ns ? ns / 1e9 : 0.0;
  });
}

// One client under the UDP load: its process, how to reach it, where its figures go.
struct UdpSide {
  pid_t pid;
  Via via;
  Round* r;
};

// With SCALE_BENCH_DROPS=1, where the datagrams of the 10,000/s run are lost: the UDP counters
// of the kernel (/proc/net/snmp) and the drops of every link, in each namespace, as the change
// over that run. Set by runUdp; the namespaces are shared by both clients, whose runs are apart.
std::vector<std::string> gDropNamespaces;

std::map<std::string, long long> dropCounters() {
  std::map<std::string, long long> c;
  for (const auto& ns : gDropNamespaces) {
    std::istringstream snmp(sh("ip netns exec " + ns + " cat /proc/net/snmp").out);
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
      if (!names.starts_with("Udp:")) continue;
      std::istringstream a(names), b(values);
      std::string name, value;
      a >> name;
      b >> value;
      while (a >> name && b >> value) c[ns + " Udp " + name] = std::atoll(value.c_str());
    }
    // Each UDP socket's own drops (the d of its memory line), named by its address and owner.
    std::istringstream sockets(sh("ip netns exec " + ns + " ss -Huamnp").out);
    std::string line, socket;
    while (std::getline(sockets, line)) {
      if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0]))) {
        std::istringstream f(line);
        std::string state, rq, sq, local, peer, users;
        f >> state >> rq >> sq >> local >> peer >> users;
        size_t q = users.find("((\"");
        std::string owner =
            q == std::string::npos ? "?" : users.substr(q + 3, users.find('"', q + 3) - q - 3);
        socket = local + " (" + owner + ")";
      }
      size_t at = line.find("skmem:(");
      if (at == std::string::npos) continue;
      at = line.find(",d", at);
      if (at != std::string::npos)
        c[ns + " socket " + socket + " dropped"] = std::atoll(line.c_str() + at + 2);
    }
    auto links = nlohmann::json::parse(sh("ip -n " + ns + " -s -j link show").out, nullptr, false);
    if (!links.is_array()) continue;
    for (const auto& l : links) {
      std::string name = l.value("ifname", "?");
      for (const char* dir : {"rx", "tx"})
        if (l.contains("stats64") && l["stats64"].contains(dir))
          c[ns + " " + name + " " + dir + " dropped"] = l["stats64"][dir].value("dropped", 0LL);
    }
  }
  return c;
}

void showDrops(const std::string& who, const std::map<std::string, long long>& before) {
  auto after = dropCounters();
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    long long d = v - (it == before.end() ? 0 : it->second);
    bool drop = k.find("Errors") != std::string::npos || k.find("dropped") != std::string::npos ||
                k.find("NoPorts") != std::string::npos;
    if (d != 0 && drop) std::fprintf(stderr, "drops %s: %s +%lld\n", who.c_str(), k.c_str(), d);
  }
}

// UDP: ping-pong on one session, then first datagrams of new sessions, then a 10,000/s run. With
// several clients running at once, the ping-pong and the first datagrams are taken in short
// slices, each client in turn, so that a burst of load from elsewhere on the machine falls on
// every client alike instead of on whichever happened to run then.
void measureUdp(const std::vector<UdpSide>& sides) {
  std::string ping(100, 'p');
  std::vector<UdpPath> paths(sides.size());
  std::vector<char> open(sides.size());
  std::vector<std::vector<double>> rtts(sides.size()), firsts(sides.size()), seconds(sides.size());
  std::vector<double> cpu(sides.size());
  for (size_t k = 0; k < sides.size(); ++k) open[k] = paths[k].open(sides[k].via);
  constexpr int kSlices = 20;
  for (int slice = 0; slice < kSlices; ++slice) {
    for (size_t k = 0; k < sides.size(); ++k) {
      if (!open[k]) continue;
      double cpu0 = schedCPU(sides[k].pid);
      for (int i = 0; i < kPings / kSlices; ++i) {
        auto s = Clock::now();
        if (paths[k].send(ping) && paths[k].receive())
          rtts[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      cpu[k] += schedCPU(sides[k].pid) - cpu0;
    }
  }
  for (size_t k = 0; k < sides.size(); ++k) {
    if (!open[k]) continue;
    Round& r = *sides[k].r;
    UdpPath& u = paths[k];
    r.udpCpu = cpu[k] / kPings * 1e6;
    r.udpRtt = median(rtts[k]);
    int kCountedPings = std::getenv("SCALE_BENCH_PERF") ? 10000 : 500;
    long long sc = syscalls(sides[k].pid, [&] {
      for (int i = 0; i < kCountedPings; ++i)
        if (u.send(ping)) u.receive();
    });
    r.udpSyscalls = sc < 0 ? 0 : static_cast<double>(sc) / kCountedPings;
    // 10,000 datagrams of 100 bytes paced at 10,000/s; the share that did not come back.
    const char* drops = std::getenv("SCALE_BENCH_DROPS");
    bool countDrops = drops && *drops == '1' && !gDropNamespaces.empty();
    auto before = countDrops ? dropCounters() : std::map<std::string, long long>{};
    int got = 0;
    auto start = Clock::now();
    for (int i = 0; i < 10000; ++i) {
      auto due = start + std::chrono::microseconds(100 * i);
      while (Clock::now() < due)
        if (u.receive(MSG_DONTWAIT)) ++got;
      u.send(ping);
    }
    auto drain = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < drain)
      if (u.receive(MSG_DONTWAIT)) ++got;
    r.udpLoss = 100.0 * (10000 - got) / 10000;
    if (countDrops)
      showDrops("client " + std::to_string(k) + " (lost " + std::to_string(10000 - got) + ")",
                before);
    u.close();
  }
  for (int i = 0; i < kFirst; ++i) {
    for (size_t k = 0; k < sides.size(); ++k) {
      UdpPath f;
      if (f.open(sides[k].via)) {
        auto s = Clock::now();
        if (f.send("first") && f.receive()) {
          firsts[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
          s = Clock::now();
          if (f.send("second") && f.receive())
            seconds[k].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
      }
      f.close();
    }
  }
  for (size_t k = 0; k < sides.size(); ++k) {
    sides[k].r->firstRtt = median(firsts[k]);
    sides[k].r->secondRtt = median(seconds[k]);
    int kCountedFirsts = std::getenv("SCALE_BENCH_PERF") ? 1000 : kFirst;
    long long sc = syscalls(sides[k].pid, [&] {
      for (int i = 0; i < kCountedFirsts; ++i) {
        UdpPath f;
        if (f.open(sides[k].via) && f.send("first")) f.receive();
        f.close();
      }
    });
    sides[k].r->firstSyscalls = sc < 0 ? 0 : static_cast<double>(sc) / kCountedFirsts;
  }
}

// With SCALE_BENCH_SMAPS=1, where the process's resident memory lies, by file (anonymous
// mappings, the heap and the stacks by their kind): what is resident, what of it the process
// wrote (anonymous: its heap and stacks, and the relocated data of every file), and the file's
// own pages (code and read-only data, which the kernel may share or drop); and which of its
// threads use the CPU. (Dirty would mislead here: a file just linked is dirty in the cache.)
void showMappings(pid_t pid, const std::string& name) {
  const char* env = std::getenv("SCALE_BENCH_SMAPS");
  if (!env || *env != '1') return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  struct Pages {
    long rss = 0, anon = 0;
  };
  std::map<std::string, Pages> byFile;
  std::string line;
  Pages* at = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, file;
      f >> range >> perms >> offset >> dev >> inode >> file;
      at = &byFile[file.empty() ? "[anonymous]" : file.substr(file.rfind('/') + 1)];
    } else if (at) {
      long kb = std::atol(line.c_str() + line.find(':') + 1);
      if (line.starts_with("Rss:")) at->rss += kb;
      if (line.starts_with("Anonymous:")) at->anon += kb;
    }
  }
  std::vector<std::pair<std::string, Pages>> files(byFile.begin(), byFile.end());
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  Pages total;
  for (const auto& [file, p] : files) {
    total.rss += p.rss, total.anon += p.anon;
    if (p.rss >= 64)
      std::fprintf(stderr, "%s %6ld kB resident: %6ld written %6ld file  %s\n", name.c_str(), p.rss,
                   p.anon, p.rss - p.anon, file.c_str());
  }
  std::fprintf(stderr, "%s %6ld kB resident: %6ld written %6ld file  (all)\n", name.c_str(),
               total.rss, total.anon, total.rss - total.anon);
  // And its threads with their CPU so far.
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    double ns = 0;
    std::ifstream(task.path() / "comm") >> comm;
    std::ifstream(task.path() / "schedstat") >> ns;
    std::fprintf(stderr, "%s thread %s %s: %.3f s\n", name.c_str(), task.path().filename().c_str(),
                 comm.c_str(), ns / 1e9);
  }
}

// Each thread's context switches so far: voluntary (it waited) and involuntary (preempted).
std::map<std::string, std::pair<long, long>> switches(pid_t pid) {
  std::map<std::string, std::pair<long, long>> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    auto& [vol, invol] = out[task.path().filename().string()];
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) vol = std::atol(line.c_str() + 24);
      if (line.starts_with("nonvoluntary_ctxt_switches:")) invol = std::atol(line.c_str() + 27);
    }
  }
  return out;
}

// With SCALE_BENCH_SWITCHES=1, each thread's context switches per request since `before`.
void showSwitches(pid_t pid, const std::string& name,
                  const std::map<std::string, std::pair<long, long>>& before, int requests) {
  const char* env = std::getenv("SCALE_BENCH_SWITCHES");
  if (!env || *env != '1') return;
  for (const auto& [tid, now] : switches(pid)) {
    auto it = before.find(tid);
    auto was = it == before.end() ? std::pair<long, long>{0, 0} : it->second;
    std::fprintf(stderr, "%s thread %s: %.2f voluntary, %.2f involuntary switches per request\n",
                 name.c_str(), tid.c_str(), double(now.first - was.first) / requests,
                 double(now.second - was.second) / requests);
  }
}

// --requests: only the TCP request rows are measured (a short run for work on that path).
bool gRequestsOnly = false;
// --memory: the round ends after the memory rows.
bool gMemoryOnly = false;

// The request rows, for every client at once: short requests in slices, each client in turn
// (as the UDP rows are taken), so that a burst of other work on the machine falls on every
// client alike instead of on whichever happened to run then. CPU per request is the median of
// the slices' figures; the rate counts each client's own slices only.
void measureRequests(const std::vector<std::pair<std::string, pid_t>>& names,
                     const std::vector<Via>& vias, const std::vector<Round*>& out) {
  const char* asked = std::getenv("SCALE_BENCH_REQUESTS");
  const int sequential = asked && std::atoi(asked) >= 50 ? std::atoi(asked) : kSequential;
  constexpr int kSlice = 25;
  size_t k = names.size();
  std::vector<std::vector<double>> ttfbs(k), afterRequest(k), cpus(k);
  std::vector<double> secs(k);
  std::vector<std::map<std::string, std::pair<long, long>>> before(k);
  std::vector<pid_t> recorders(k, -1);
  for (size_t c = 0; c < k; ++c) {
    before[c] = switches(names[c].second);
    recorders[c] = startRecording(names[c].second, names[c].first);
  }
  for (int done = 0; done < sequential; done += kSlice) {
    for (size_t c = 0; c < k; ++c) {
      double cpu0 = schedCPU(names[c].second);
      auto t0 = Clock::now();
      int ok = 0;
      for (int i = 0; i < kSlice; ++i) {
        double a = 0, t = shortRequest(vias[c], &a);
        if (t > 0) {
          ttfbs[c].push_back(t);
          afterRequest[c].push_back(a);
          ++ok;
        }
      }
      secs[c] += std::chrono::duration<double>(Clock::now() - t0).count();
      if (ok > 0) cpus[c].push_back((schedCPU(names[c].second) - cpu0) / ok * 1e6);
    }
  }
  for (size_t c = 0; c < k; ++c) {
    stopRecording(recorders[c]);
    showSwitches(names[c].second, names[c].first, before[c], sequential);
    Round& r = *out[c];
    r.rate = ttfbs[c].size() / secs[c];
    r.cpuPerReq = median(cpus[c]);  // µs
    r.ttfb = median(ttfbs[c]);
    r.ttfbRequest = median(afterRequest[c]);
    long long sc = syscalls(names[c].second, [&] {
      for (int i = 0; i < kCounted; ++i) shortRequest(vias[c]);
    });
    r.syscallsPerReq = static_cast<double>(sc) / kCounted;
  }
}

void measureRound(Namespaces& n, const Client& c, Round& r) {
  pid_t pid = n.peers[c.name];
  r.rssStart = residentMB(pid);
  showMappings(pid, c.name + " at start");
  // The rows below are taken after as many short requests as the request rows make (which run
  // with both clients at once, in measureRequests): the heap is in the state they leave.
  for (int i = 0; i < kSequential + kCounted; ++i) shortRequest(c.via);

  // Held connections, before the UDP rows: live UDP sessions would count in their memory. The
  // high-water mark starts again here (5 to clear_refs resets it).
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  std::vector<int> held;
  r.held1000 = openHeld(c.via, 1000, held, std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.rss1000 = peakMB(pid);
  showMappings(pid, c.name + " at 1,000");
  double rssAt1000 = residentMB(pid);
  r.held5000 = r.held1000 + openHeld(c.via, 4000, held, std::chrono::seconds(40));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.rss5000 = peakMB(pid);
  r.perConnKB = (residentMB(pid) - rssAt1000) * 1024 / std::max(1, r.held5000 - r.held1000);
  closeAll(held);
  // The engine looks for memory to give back every 5 seconds.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  r.afterClose = residentMB(pid);
  if (gMemoryOnly) return;

  measureUdp({{pid, c.via, &r}});
}

// ---- bulk download: both clients up at once, downloads in turns ----

// One download is too noisy to judge by on two shared cores (four busy processes): each client
// downloads several times, in turns with the other (the first alternates), and beside the
// speed the CPU that every process on the path spent per GB.
constexpr long long kBulk = 256LL << 20;

struct BulkRun {
  double mbps = 0;
  // CPU seconds per GB: the client, the Shadowsocks server, the target, the load generator.
  std::array<double, 4> cpuPerGB{};
  // Times the client and the server went to sleep per MB (voluntary context switches): each
  // sleep is a wake-up that the other side pays for.
  std::array<double, 2> sleepsPerMB{};
};

double voluntarySwitches(pid_t pid) {
  return sumOverThreads(pid, "status", [](std::ifstream& in) {
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("voluntary_ctxt_switches:")) return std::atof(line.c_str() + 24);
    return 0.0;
  });
}

const std::array<const char*, 4> kBulkProcesses = {"client", "ss-server", "target",
                                                   "load generator"};

double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// With SCALE_BENCH_BULK_TRACE=DIR, each download's system calls of the client and of the
// server, with their sizes (strace -f into DIR/CLIENT-PID.strace, the last download's kept).
// SCALE_BENCH_BULK_PERF=DIR records a profile of each instead (perf record -g,
// DIR/CLIENT-PID.perf).
std::vector<pid_t> traceBulk(const std::string& client, const std::array<pid_t, 3>& pids) {
  const char* dir = std::getenv("SCALE_BENCH_BULK_TRACE");
  const char* perfDir = std::getenv("SCALE_BENCH_BULK_PERF");
  bool perf = perfDir && *perfDir;
  if (perf) dir = perfDir;
  if (!dir || !*dir) return {};
  std::vector<pid_t> tracers;
  for (pid_t pid : {pids[0], pids[1]}) {
    std::string p = std::to_string(pid),
                out = std::string(dir) + "/" + client + "-" + p + (perf ? ".perf" : ".strace");
    pid_t t = ::fork();
    if (t == 0) {
      if (perf)
        ::execlp("perf", "perf", "record", "-q", "-g", "-p", p.c_str(), "-o", out.c_str(), nullptr);
      ::execlp("strace", "strace", "-f", "-qq", "-e",
               "trace=read,write,recvfrom,sendto,readv,writev,recvmsg,sendmsg,epoll_wait,"
               "epoll_pwait,epoll_ctl,poll,ppoll,setsockopt,timerfd_settime",
               "-p", p.c_str(), "-o", out.c_str(), nullptr);
      ::_exit(127);
    }
    tracers.push_back(t);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached
  return tracers;
}

BulkRun bulkDownload(const Client& c, const std::array<pid_t, 3>& pids) {
  const Via& via = c.via;
  BulkRun r;
  auto tracers = traceBulk(c.name, pids);
  struct Untrace {
    std::vector<pid_t>& t;
    ~Untrace() {
      for (pid_t p : t) ::kill(p, SIGINT);
      for (pid_t p : t) ::waitpid(p, nullptr, 0);
    }
  } untrace{tracers};
  int fd = dial(via, kBulkPort);
  if (fd < 0) return r;
  std::array<double, 4> cpu0{};
  for (size_t i = 0; i < pids.size(); ++i) cpu0[i] = schedCPU(pids[i]);
  cpu0[3] = threadCPU();
  std::array<double, 2> sleeps0 = {voluntarySwitches(pids[0]), voluntarySwitches(pids[1])};
  std::string ask = std::to_string(kBulk) + "\n";
  auto s = Clock::now();
  ::send(fd, ask.data(), ask.size(), 0);
  std::vector<char> buf(1 << 20);
  long long got = 0;
  for (ssize_t k; (k = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += k;
  double t = std::chrono::duration<double>(Clock::now() - s).count();
  ::close(fd);
  if (got != kBulk) return r;
  r.mbps = kBulk / t / 1e6;
  double gb = kBulk / 1e9;
  for (size_t i = 0; i < pids.size(); ++i) r.cpuPerGB[i] = (schedCPU(pids[i]) - cpu0[i]) / gb;
  r.cpuPerGB[3] = (threadCPU() - cpu0[3]) / gb;
  for (size_t i = 0; i < sleeps0.size(); ++i)
    r.sleepsPerMB[i] = (voluntarySwitches(pids[i]) - sleeps0[i]) / (kBulk / 1e6);
  return r;
}

// Runs `downloads` downloads through each client (both already started) and prints their
// table: the median and every value, and the median CPU per GB of each process.
void measureBulk(Namespaces& n, const std::vector<const Client*>& clients, int downloads) {
  std::map<std::string, std::vector<BulkRun>> runs;
  for (int k = 0; k < downloads; ++k) {
    for (size_t j = 0; j < clients.size(); ++j) {
      const Client* c = clients[(j + k) % clients.size()];
      runs[c->name].push_back(
          bulkDownload(*c, {n.peers[c->name], n.peers["ss1"], n.peers["target"]}));
    }
  }
  const std::string& a = clients[0]->name;
  const std::string& b = clients[1]->name;
  auto ratioText = [](double e, double s) {
    return s != 0 ? std::to_string(e / s).substr(0, 4) + "x" : std::string("-");
  };
  auto each = [&](const std::string& who) {
    std::string out;
    for (const auto& r : runs[who]) out += (out.empty() ? "" : ", ") + std::to_string(int(r.mbps));
    return out;
  };
  auto med = [&](const std::string& who, const std::function<double(const BulkRun&)>& get) {
    std::vector<double> v;
    for (const auto& r : runs[who]) v.push_back(get(r));
    return median(v);
  };
  std::printf(
      "\n| bulk download of %lld MB, %d each in turns | %s | %s | ratio |\n|---|---|---|---|\n",
      kBulk >> 20, downloads, a.c_str(), b.c_str());
  auto mb = [](const BulkRun& r) { return r.mbps; };
  std::printf("| throughput, median | %.0f MB/s | %.0f MB/s | %s |\n", med(a, mb), med(b, mb),
              ratioText(med(a, mb), med(b, mb)).c_str());
  std::printf("| each download | %s | %s | |\n", each(a).c_str(), each(b).c_str());
  for (size_t i = 0; i <= kBulkProcesses.size(); ++i) {
    auto get = [i](const BulkRun& r) {
      if (i < r.cpuPerGB.size()) return r.cpuPerGB[i];
      double sum = 0;
      for (double v : r.cpuPerGB) sum += v;
      return sum;
    };
    std::string label = i < kBulkProcesses.size() ? kBulkProcesses[i] : "whole path";
    std::printf("| CPU per GB: %s, median | %.2f s | %.2f s | %s |\n", label.c_str(), med(a, get),
                med(b, get), ratioText(med(a, get), med(b, get)).c_str());
  }
  for (size_t i = 0; i < 2; ++i) {
    auto get = [i](const BulkRun& r) { return r.sleepsPerMB[i]; };
    std::printf("| sleeps per MB: %s, median | %.1f | %.1f | %s |\n", kBulkProcesses[i],
                med(a, get), med(b, get), ratioText(med(a, get), med(b, get)).c_str());
  }
}

bool startClient(Namespaces& n, const Client& c, const std::string& extra) {
  n.Spawn(c.name, c.command(extra), n.client);
  return eventually(c.ready, std::chrono::seconds(15));
}

struct Row {
  std::string label;
  std::function<double(const Round&)> get;
  const char* unit;
  bool higherBetter;
};

// The whole table, then the bulk downloads; with bulkOnly > 0 just that many bulk downloads each.
int run(int rounds, int bulkOnly) {
  Namespaces n;
  std::string why;
  if (!n.Setup(why)) {
    std::printf("scale_bench skipped: %s\n", why.c_str());
    n.Teardown();
    return 0;
  }
  raiseLimit();
  // No TIME_WAIT sockets in either namespace: thousands of them, left by the round of whichever
  // client went first, made ss-server's bind to its source address (port 0) search about a
  // millisecond per connection for a free port, and the client that went second paid for it.
  for (const auto& ns : {n.client, n.server})
    sh("ip netns exec " + ns + " sysctl -qw net.ipv4.tcp_max_tw_buckets=0");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  n.Spawn("target", self + " --serve " + kWeb);
  eventually([&] { return n.Listening(kWeb + ":7000") && n.Listening(kWeb + ":7002"); },
             std::chrono::seconds(10));
  std::string link =
      "ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") + "@10.200.1.2:8388#ss1";
  std::string engineLog = n.dir + "/engine.log";
  Client engine{"engine",
                [&](const std::string& extra) { return extra + self + " --engine '" + link + "'"; },
                {0},
                [&] {
                  std::ifstream in(n.dir + "/engine.log");
                  std::string s((std::istreambuf_iterator<char>(in)), {});
                  return s.find("ready") != std::string::npos;
                }};
  Client ssLocal{"ss-local",
                 [](const std::string& extra) {
                   return extra +
                          "ss-local -u -s 10.200.1.2 -p 8388 -l 1090 -b 127.0.0.1 -k ss1-secret "
                          "-m aes-256-gcm";
                 },
                 {1090},
                 [&] { return n.InClient("ss -Hltn | grep -q 127.0.0.1:1090").rc == 0; }};
  std::map<std::string, std::vector<Round>> results;
  for (int i = 0; i < (bulkOnly > 0 ? 0 : rounds); ++i) {
    // The request rows first, both clients running at once.
    Round requests[2];
    if (!gMemoryOnly) {
      for (const Client* c : {&engine, &ssLocal}) {
        if (!startClient(n, *c, "")) {
          std::printf("%s did not start; logs in %s\n", c->name.c_str(), n.dir.c_str());
          n.Teardown();
          return 1;
        }
      }
      measureRequests({{engine.name, n.peers[engine.name]}, {ssLocal.name, n.peers[ssLocal.name]}},
                      {engine.via, ssLocal.via}, {&requests[0], &requests[1]});
      n.Stop(engine.name);
      n.Stop(ssLocal.name);
    }
    for (const Client* c : {&engine, &ssLocal}) {
      Round r;
      const Round& asked = requests[c == &engine ? 0 : 1];
      r.rate = asked.rate;
      r.cpuPerReq = asked.cpuPerReq;
      r.syscallsPerReq = asked.syscallsPerReq;
      r.ttfb = asked.ttfb;
      r.ttfbRequest = asked.ttfbRequest;
      if (gRequestsOnly) {
        results[c->name].push_back(r);
        continue;
      }
      if (!startClient(n, *c, "")) {
        std::printf("%s did not start; logs in %s\n", c->name.c_str(), n.dir.c_str());
        n.Teardown();
        return 1;
      }
      measureRound(n, *c, r);
      n.Stop(c->name);
      // The common soft limit of 1,024 descriptors (the hard one stays high).
      std::vector<int> held;
      if (!gMemoryOnly &&
          startClient(n, *c, "prlimit --nofile=1024:" + std::to_string(20000) + " ")) {
        r.at1024 = openHeld(c->via, 1000, held, std::chrono::seconds(20));
        closeAll(held);
      }
      n.Stop(c->name);
      results[c->name].push_back(r);
      std::fprintf(stderr, "round %d %s done\n", i + 1, c->name.c_str());
    }
  }
  std::vector<Row> rows = {
      {"resident at start", [](auto& r) { return r.rssStart; }, "MB", false},
      {"1,000 TCP connections held: peak RSS", [](auto& r) { return r.rss1000; }, "MB", false},
      {"5,000 held: peak RSS", [](auto& r) { return r.rss5000; }, "MB", false},
      {"memory per open connection", [](auto& r) { return r.perConnKB; }, "KB", false},
      {"memory after the 5,000 close", [](auto& r) { return r.afterClose; }, "MB", false},
      {"connections held of 1,000 / of 5,000",
       [](auto& r) { return r.held1000 * 10000.0 + r.held5000; }, "", true},
      {"sequential short requests", [](auto& r) { return r.rate; }, "/s", true},
      {"CPU per request", [](auto& r) { return r.cpuPerReq; }, "us", false},
      {"system calls per request", [](auto& r) { return r.syscallsPerReq; }, "", false},
      {"time to first byte, p50", [](auto& r) { return r.ttfb; }, "us", false},
      {"  of which after the request was sent", [](auto& r) { return r.ttfbRequest; }, "us", false},
      {"UDP ping-pong RTT p50", [](auto& r) { return r.udpRtt; }, "us", false},
      {"UDP CPU per round trip", [](auto& r) { return r.udpCpu; }, "us", false},
      {"UDP system calls per round trip", [](auto& r) { return r.udpSyscalls; }, "", false},
      {"UDP first datagram of a new session, RTT", [](auto& r) { return r.firstRtt; }, "us", false},
      {"UDP 10,000/s of 100 B: lost", [](auto& r) { return r.udpLoss; }, "%", false},
      {"1,000 connections, soft limit 1,024: succeed", [](auto& r) { return r.at1024; }, "", true},
  };
  if (bulkOnly > 0)
    rows.clear();
  else
    std::printf("\n| load (median of %d) | engine | ss-local | ratio |\n|---|---|---|---|\n",
                rounds);
  for (const auto& row : rows) {
    auto med = [&](const std::string& who) {
      std::vector<double> v;
      for (const auto& r : results[who]) v.push_back(row.get(r));
      return median(v);
    };
    double e = med("engine"), s = med("ss-local");
    if (row.label.starts_with("connections held")) {
      std::printf("| %s | %d / %d | %d / %d | |\n", row.label.c_str(), int(e) / 10000,
                  int(e) % 10000, int(s) / 10000, int(s) % 10000);
      continue;
    }
    std::string ratio = s != 0 ? std::to_string(e / s).substr(0, 4) + "x" : "-";
    std::printf("| %s | %.1f %s | %.1f %s | %s |\n", row.label.c_str(), e, row.unit, s, row.unit,
                ratio.c_str());
  }
  if (gRequestsOnly || gMemoryOnly) {
    n.Teardown();
    return 0;
  }
  for (const Client* c : {&engine, &ssLocal}) {
    if (!startClient(n, *c, "")) {
      std::printf("%s did not start; logs in %s\n", c->name.c_str(), n.dir.c_str());
      n.Teardown();
      return 1;
    }
  }
  measureBulk(n, {&engine, &ssLocal}, bulkOnly > 0 ? bulkOnly : 3);
  n.Teardown();
  return 0;
}

// ---- UDP through every protocol that carries it ----

// One row of the UDP table: the engine with a share link against a reference client (ss-local,
// or xray's own client via SOCKS) to the same server.
struct UdpPair {
  std::string row;
  std::string link;
  Client reference;
};

// The xray server's inbound and an xray client for it (SOCKS with UDP on socksPort).
struct XrayRow {
  std::string row, protocol;
  int port, socksPort;
};

const std::string kSs2022Key = "AAECAwQFBgcICQoLDA0ODw==";

nlohmann::json xrayServerInbound(const XrayRow& x, const std::string& dir) {
  if (x.protocol == "shadowsocks")
    return {{"listen", "10.200.1.2"},
            {"port", x.port},
            {"protocol", "shadowsocks"},
            {"settings",
             {{"method", "2022-blake3-aes-128-gcm"},
              {"password", kSs2022Key},
              {"network", "tcp,udp"}}}};
  return V2flyInbound(Inbound{Peer::kXray, x.port, x.protocol, "raw", true}, dir);
}

nlohmann::json xrayClient(const XrayRow& x) {
  nlohmann::json server = {{"address", "10.200.1.2"}, {"port", x.port}};
  nlohmann::json settings, stream = {{"network", "raw"}};
  if (x.protocol == "shadowsocks") {
    server["method"] = "2022-blake3-aes-128-gcm";
    server["password"] = kSs2022Key;
    settings = {{"servers", {server}}};
  } else if (x.protocol == "trojan") {
    server["password"] = kTrojanPassword;
    settings = {{"servers", {server}}};
  } else {
    nlohmann::json user = {{"id", kUuid}};
    if (x.protocol == "vless") user["encryption"] = "none";
    if (x.protocol == "vmess") user["security"] = "auto";
    server["users"] = {user};
    settings = {{"vnext", {server}}};
  }
  if (x.protocol != "shadowsocks") {
    stream["security"] = "tls";
    stream["tlsSettings"] = {{"serverName", "proxy.test"}};  // the test CA via SSL_CERT_FILE
  }
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", x.socksPort},
             {"protocol", "socks"},
             {"settings", {{"udp", true}, {"ip", "127.0.0.1"}}}}}},
          {"outbounds",
           {{{"protocol", x.protocol}, {"settings", settings}, {"streamSettings", stream}}}}};
}

std::string xrayLink(const XrayRow& x) {
  std::string at = "@10.200.1.2:" + std::to_string(x.port);
  if (x.protocol == "shadowsocks")
    return "ss://" + base::EncodeBase64("2022-blake3-aes-128-gcm:" + kSs2022Key) + at + "#" + x.row;
  if (x.protocol == "trojan")
    return "trojan://" + kTrojanPassword + at + "?security=tls&sni=proxy.test#" + x.row;
  if (x.protocol == "vmess") {
    nlohmann::json j = {{"v", "2"},
                        {"ps", x.row},
                        {"add", "10.200.1.2"},
                        {"port", x.port},
                        {"id", kUuid},
                        {"aid", 0},
                        {"scy", "auto"},
                        {"net", "tcp"},
                        {"tls", "tls"},
                        {"sni", "proxy.test"},
                        {"type", "none"}};
    return "vmess://" + base::EncodeBase64(j.dump());
  }
  return "vless://" + kUuid + at + "?type=tcp&encryption=none&security=tls&sni=proxy.test#" + x.row;
}

// The UDP rows only (--udp): Shadowsocks against ss-local as in the whole table, then
// Shadowsocks 2022, VLESS, VMess and Trojan (TLS) against xray's own client, each pair to the
// same xray server.
int runUdp(int rounds, const std::string& only) {
  Namespaces n;
  std::string why;
  std::string xray = sh("bash " + SourceDir() + "/scripts/peers --path xray").out;
  while (!xray.empty() && xray.back() == '\n') xray.pop_back();
  if (xray.empty() || !std::filesystem::exists(xray)) why = "xray is not built (scripts/peers)";
  if (!why.empty() || !n.Setup(why) || !MakeCertificates(n.dir)) {
    std::printf("scale_bench --udp skipped: %s\n", why.c_str());
    n.Teardown();
    return 0;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  n.Spawn("target", self + " --serve " + kWeb);
  const std::vector<XrayRow> xrows = {{"ss2022 (xray)", "shadowsocks", 10301, 1301},
                                      {"vless tls (xray)", "vless", 10302, 1302},
                                      {"vmess tls (xray)", "vmess", 10303, 1303},
                                      {"trojan tls (xray)", "trojan", 10304, 1304}};
  nlohmann::json inbounds = nlohmann::json::array();
  for (const auto& x : xrows) inbounds.push_back(xrayServerInbound(x, n.dir));
  nlohmann::json server = {{"log", {{"loglevel", "warning"}}},
                           {"inbounds", inbounds},
                           {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(n.dir + "/xray-server.json") << server.dump(2);
  n.Spawn("xray-server", xray + " run -c " + n.dir + "/xray-server.json");
  std::string certs = "env SSL_CERT_FILE=" + n.dir + "/ca.pem ";
  std::vector<UdpPair> pairs;
  pairs.push_back({"ss aes-256-gcm (ss-local)",
                   "ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") + "@10.200.1.2:8388#ss1",
                   {"ss-local",
                    [](const std::string& extra) {
                      return extra +
                             "ss-local -u -s 10.200.1.2 -p 8388 -l 1090 -b 127.0.0.1 -k ss1-secret "
                             "-m aes-256-gcm";
                    },
                    {1090},
                    [&] { return n.InClient("ss -Hltn | grep -q 127.0.0.1:1090").rc == 0; }}});
  for (const auto& x : xrows) {
    if (!only.empty() && x.row.find(only) == std::string::npos) continue;
    std::string name = "xray-client-" + std::to_string(x.socksPort);
    std::string file = n.dir + "/" + name + ".json";
    std::ofstream(file) << xrayClient(x).dump(2);
    int port = x.socksPort;
    pairs.push_back(
        {x.row,
         xrayLink(x),
         {name,
          [=](const std::string& extra) { return extra + certs + xray + " run -c " + file; },
          {port},
          [&n, port] {
            return n.InClient("ss -Hltn | grep -q 127.0.0.1:" + std::to_string(port)).rc == 0;
          }}});
  }
  eventually([&] { return n.Listening(kWeb + ":7000") && n.Listening("10.200.1.2:10304"); },
             std::chrono::seconds(20));
  if (!only.empty())
    std::erase_if(pairs, [&](const UdpPair& p) { return p.row.find(only) == std::string::npos; });
  gDropNamespaces = {n.client, n.server};
  std::map<std::string, std::vector<Round>> results;
  for (int i = 0; i < rounds; ++i) {
    for (const auto& p : pairs) {
      Client engine{"engine",
                    [&](const std::string& extra) {
                      return extra + certs + self + " --engine '" + p.link + "'";
                    },
                    {0},
                    [&] {
                      std::ifstream in(n.dir + "/engine.log");
                      std::string s((std::istreambuf_iterator<char>(in)), {});
                      return s.find("ready") != std::string::npos;
                    }};
      // Both at once: their UDP figures are taken in turns (measureUdp).
      for (const Client* c : std::vector<const Client*>{&engine, &p.reference}) {
        std::filesystem::remove(n.dir + "/" + c->name + ".log");  // "ready" of the last run
        if (!startClient(n, *c, "")) {
          std::printf("%s (%s) did not start; logs in %s\n", c->name.c_str(), p.row.c_str(),
                      n.dir.c_str());
          n.Teardown();
          return 1;
        }
      }
      Round er, rr;
      measureUdp({{n.peers[engine.name], engine.via, &er},
                  {n.peers[p.reference.name], p.reference.via, &rr}});
      n.Stop(engine.name);
      n.Stop(p.reference.name);
      results[p.row + "/engine"].push_back(er);
      results[p.row + "/reference"].push_back(rr);
      std::fprintf(stderr, "round %d %s done\n", i + 1, p.row.c_str());
    }
  }
  std::vector<Row> rows = {
      {"RTT p50", [](auto& r) { return r.udpRtt; }, "us", false},
      {"CPU per round trip", [](auto& r) { return r.udpCpu; }, "us", false},
      {"system calls per round trip", [](auto& r) { return r.udpSyscalls; }, "", false},
      {"first datagram of a new session, RTT", [](auto& r) { return r.firstRtt; }, "us", false},
      {"second datagram of a new session, RTT", [](auto& r) { return r.secondRtt; }, "us", false},
      {"system calls per new session", [](auto& r) { return r.firstSyscalls; }, "", false},
      {"10,000/s of 100 B: lost", [](auto& r) { return r.udpLoss; }, "%", false},
  };
  // Beside the ratio of the medians, the lowest and highest ratio of a single round: how far one
  // run can stray from the median on a shared machine.
  std::printf(
      "\n| UDP (median of %d) | engine | reference | ratio | per round |\n|---|---|---|---|---|\n",
      rounds);
  auto ratioText = [](double e, double s) {
    return s != 0 ? std::to_string(e / s).substr(0, 4) + "x" : std::string("-");
  };
  for (const auto& p : pairs) {
    for (const auto& row : rows) {
      const auto& es = results[p.row + "/engine"];
      const auto& ss = results[p.row + "/reference"];
      std::vector<double> ev, sv, ratios;
      for (size_t k = 0; k < es.size() && k < ss.size(); ++k) {
        ev.push_back(row.get(es[k]));
        sv.push_back(row.get(ss[k]));
        if (sv.back() != 0) ratios.push_back(ev.back() / sv.back());
      }
      double e = median(ev), s = median(sv);
      std::string spread = "-";
      if (!ratios.empty()) {
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        spread = ratioText(*lo, 1) + " - " + ratioText(*hi, 1);
      }
      std::printf("| %s: %s | %.1f %s | %.1f %s | %s | %s |\n", p.row.c_str(), row.label.c_str(), e,
                  row.unit, s, row.unit, ratioText(e, s).c_str(), spread.c_str());
    }
  }
  n.Teardown();
  return 0;
}

}  // namespace
}  // namespace borvanek::engine::scale

int main(int argc, char** argv) {
  using namespace borvanek::engine::scale;
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--engine") return runEngine(argv[2]);
  // The peers' scripts and test data are found through this, as under ctest.
  ::setenv("BORVANEK_SOURCE_DIR", borvanek::engine::e2e::SourceDir().c_str(), 0);
  int rounds = 3;
  bool udp = false;
  std::string only;
  int bulk = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--udp") udp = true;
    if (a == "--requests") gRequestsOnly = true;
    if (a == "--memory") gMemoryOnly = true;
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--bulk" && i + 1 < argc) bulk = std::max(1, std::atoi(argv[++i]));
  }
  return udp ? runUdp(rounds, only) : run(rounds, bulk);
}
