// Linux TUN adapter: /dev/net/tun for the packets, rtnetlink (spoken by hand) for link state,
// addresses and routes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/tun/tun.h"

namespace borvanek::engine::tun {
namespace {

// sysError words a failed system call; a failure for lack of rights says "access is denied"
// so that the tunnel runtime can tell the user so. For the network calls only EPERM means
// that: the kernel also answers EACCES where a feature is switched off (an IPv6 address on an
// adapter whose IPv6 is disabled), which no right would change. Opening a file is another
// matter: there EACCES is the rights answer (fileError).
base::Error sysError(const std::string& what, int err, bool eaccesIsRights = false) {
  bool rights = err == EPERM || (eaccesIsRights && err == EACCES);
  std::string text = what + ": ";
  if (rights) text += "access is denied (";
  text += std::strerror(err);
  if (rights) text += ")";
  return base::Error(text);
}

base::Error fileError(const std::string& what, int err) { return sysError(what, err, true); }

struct Prefix {
  int family = AF_INET;
  unsigned char addr[16] = {};
  int length = 0;
};

std::optional<Prefix> parsePrefix(const std::string& text) {
  Prefix p;
  auto slash = text.find('/');
  std::string host = text.substr(0, slash);
  p.family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(p.family, host.c_str(), p.addr) != 1) return std::nullopt;
  int max = p.family == AF_INET ? 32 : 128;
  p.length = max;
  if (slash != std::string::npos) {
    auto n = base::ParseInt(text.substr(slash + 1));
    if (!n || *n < 0 || *n > max) return std::nullopt;
    p.length = static_cast<int>(*n);
  }
  return p;
}

int addrLen(int family) { return family == AF_INET ? 4 : 16; }

// Netlink request builder: one message with a fixed header and attributes.
class Request {
 public:
  Request(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    header()->nlmsg_type = type;
    header()->nlmsg_flags = NLM_F_REQUEST | flags;
  }
  template <class T>
  T* body() {
    if (buf_.size() == NLMSG_HDRLEN) buf_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf_.data() + NLMSG_HDRLEN);
  }
  void attr(uint16_t type, const void* data, size_t len) {
    size_t at = NLMSG_ALIGN(buf_.size());
    buf_.resize(at + RTA_ALIGN(RTA_LENGTH(len)));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(len);
    std::memcpy(RTA_DATA(rta), data, len);
  }
  void attr32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<char>& finish(uint32_t seq) {
    header()->nlmsg_len = buf_.size();
    header()->nlmsg_seq = seq;
    return buf_;
  }

 private:
  std::vector<char> buf_;
};

class Netlink {
 public:
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return std::unexpected(sysError("netlink socket", errno));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
      return std::unexpected(sysError("netlink bind", errno));
    return {};
  }

  // Sends a request that expects an acknowledgement and returns its errno (0 on success).
  int call(Request& req) {
    auto& buf = req.finish(++seq_);
    req.header()->nlmsg_flags |= NLM_F_ACK;
    if (::send(fd_, buf.data(), buf.size(), 0) < 0) return errno;
    int result = EIO;
    bool done = false;
    receive(
        [&](nlmsghdr* h) {
          if (h->nlmsg_seq != seq_) return;
          if (h->nlmsg_type == NLMSG_ERROR) {
            result = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
            done = true;
          }
        },
        done);
    return result;
  }

  // Sends a dump request and hands every reply message to fn.
  template <class Fn>
  int dump(Request& req, Fn fn) {
    auto& buf = req.finish(++seq_);
    if (::send(fd_, buf.data(), buf.size(), 0) < 0) return errno;
    int result = 0;
    bool done = false;
    receive(
        [&](nlmsghdr* h) {
          if (h->nlmsg_seq != seq_) return;
          if (h->nlmsg_type == NLMSG_DONE) {
            done = true;
          } else if (h->nlmsg_type == NLMSG_ERROR) {
            result = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
            done = true;
          } else {
            fn(h);
          }
        },
        done);
    return result;
  }

 private:
  template <class Fn>
  void receive(Fn fn, bool& done) {
    std::vector<char> in(1 << 16);
    while (!done) {
      ssize_t n = ::recv(fd_, in.data(), in.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int len = static_cast<int>(n);
      // NLMSG_OK compares the kernel's unsigned length with an int by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* h = reinterpret_cast<nlmsghdr*>(in.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        fn(h);
      }
#pragma GCC diagnostic pop
    }
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

base::Status setLink(Netlink& nl, int index, int mtu) {
  Request req(RTM_NEWLINK, 0);
  auto* ifi = req.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  if (mtu > 0) req.attr32(IFLA_MTU, static_cast<uint32_t>(mtu));
  req.attr32(IFLA_GROUP, kAdapterGroup);
  // Packets the applications send wait here until the engine reads them. The default 500 is
  // about a twentieth of a second of 10,000 datagrams/s: a busy machine that keeps the engine
  // from running for longer dropped them here, while a proxy's socket buffer would have held
  // them.
  req.attr32(IFLA_TXQLEN, 4096);
  if (int err = nl.call(req)) return std::unexpected(sysError("set adapter up", err));
  return {};
}

int addAddress(Netlink& nl, int index, const Prefix& p) {
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = req.body<ifaddrmsg>();
  ifa->ifa_family = p.family;
  ifa->ifa_prefixlen = p.length;
  ifa->ifa_index = index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  req.attr(IFA_LOCAL, p.addr, addrLen(p.family));
  req.attr(IFA_ADDRESS, p.addr, addrLen(p.family));
  if (p.family == AF_INET6) {
    uint32_t flags = IFA_F_NODAD;  // the adapter is ours alone; no duplicate detection delay
    req.attr32(IFA_FLAGS, flags);
  }
  return nl.call(req);
}

// advmss (adding only): the MSS that this machine's connections over the route ask their peer
// for; an existing route is then replaced in place.
int changeRoute(Netlink& nl, bool add, int index, const Prefix& p, uint32_t advmss = 0) {
  uint16_t flags = advmss ? (NLM_F_CREATE | NLM_F_REPLACE) : (NLM_F_CREATE | NLM_F_EXCL);
  Request req(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? flags : 0);
  auto* rt = req.body<rtmsg>();
  rt->rtm_family = p.family;
  rt->rtm_dst_len = p.length;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_STATIC;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  req.attr(RTA_DST, p.addr, addrLen(p.family));
  req.attr32(RTA_OIF, static_cast<uint32_t>(index));
  if (add && advmss) {
    // RTA_METRICS nests attributes: one RTAX_ADVMSS.
    char metrics[RTA_SPACE(sizeof advmss)] = {};
    auto* m = reinterpret_cast<rtattr*>(metrics);
    m->rta_type = RTAX_ADVMSS;
    m->rta_len = RTA_LENGTH(sizeof advmss);
    std::memcpy(RTA_DATA(m), &advmss, sizeof advmss);
    req.attr(RTA_METRICS, metrics, sizeof metrics);
  }
  return nl.call(req);
}

// struct virtio_net_hdr: flags, gso_type (1 byte each), hdr_len, gso_size, csum_start,
// csum_offset (2 bytes each). Its header clashes with <net/if.h>, hence the plain size.
constexpr size_t kVirtioNetHeader = 10;

// Runs a helper program (no shell) and returns its exit status, or -1 when it cannot run.
int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Announces the adapter's DNS server to systemd-resolved, with the catch-all routing domain
// so that every name is asked there. Without systemd-resolved there is no per-adapter setting;
// the engine still answers every query sent to port 53 through the adapter.
// The adapter goes by its index: its name comes from the configuration and might read as an
// option of the tool.
std::string announceDNS(int index, const std::string& dns) {
  const std::string name = std::to_string(index);
  if (dns.empty()) return {};
  const char* tool = "/usr/bin/resolvectl";
  if (::access(tool, X_OK) != 0 || ::access("/run/systemd/resolve/io.systemd.Resolve", F_OK) != 0)
    return "systemd-resolved is not running; the system's resolver settings are left as they are";
  if (runProgram({tool, "dns", name, dns}) != 0 || runProgram({tool, "domain", name, "~."}) != 0)
    return "resolvectl could not set the adapter's DNS server";
  (void)runProgram({tool, "default-route", name, "yes"});
  return {};
}

// Reads a 0/1 switch of the kernel; nullopt when it does not exist.
std::optional<bool> readSwitch(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char c = 0;
  ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  if (n != 1) return std::nullopt;
  return c != '0';
}

// Whether the adapter can carry IPv6. Without the IPv6 module, or with IPv6 disabled for the
// whole machine ("all"), it cannot: the adapter then gets no IPv6 address or route, and as no
// other interface carries IPv6 either, nothing leaks. When only new interfaces start disabled
// ("default"), IPv6 is switched on for the adapter alone, since the physical interfaces may
// still carry it and the adapter's routes must take it over.
bool ipv6Usable(const std::string& adapter, std::string& note) {
  const std::string conf = "/proc/sys/net/ipv6/conf/";
  if (::access("/proc/sys/net/ipv6", F_OK) != 0) {
    note = "IPv6 is not available on this machine: the adapter has no IPv6 address";
    return false;
  }
  if (readSwitch(conf + "all/disable_ipv6").value_or(false)) {
    note = "IPv6 is disabled on this machine: the adapter has no IPv6 address";
    return false;
  }
  std::string own = conf + adapter + "/disable_ipv6";
  if (!readSwitch(own).value_or(false)) return true;
  int fd = ::open(own.c_str(), O_WRONLY | O_CLOEXEC);
  bool enabled = fd >= 0 && ::write(fd, "0", 1) == 1;
  if (fd >= 0) ::close(fd);
  if (enabled) return true;
  note = "IPv6 could not be enabled on the adapter: it has no IPv6 address";
  return false;
}

// The program that loads packet filters, or nullptr when nftables is not installed.
const char* nftTool() {
  for (const char* tool : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
    if (::access(tool, X_OK) == 0) return tool;
  return nullptr;
}

// Loads a rule set with nft (no shell; the rules go in as a file, never as arguments) and
// returns an empty text on success, else why not. output, when given, receives what nft printed
// (the answer to a list command).
std::string runNft(const std::string& rules, std::string* output = nullptr) {
  const char* tool = nftTool();
  if (!tool) return "nft (nftables) is not installed";
  int input = ::memfd_create("borvanek-rules", MFD_CLOEXEC);
  if (input < 0) return std::string("memfd: ") + std::strerror(errno);
  size_t done = 0;
  while (done < rules.size()) {
    ssize_t n = ::write(input, rules.data() + done, rules.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(input);
      return std::string("memfd: ") + std::strerror(errno);
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(input, 0, SEEK_SET);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(input);
    return std::string("pipe: ") + std::strerror(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  char* argv[] = {const_cast<char*>(tool), const_cast<char*>("-f"), const_cast<char*>("-"),
                  nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input);
  ::close(out[1]);
  std::string said;
  if (spawned == 0) {
    char buf[512];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (said.size() < (output ? 1 << 20 : 4096)) said.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  if (spawned != 0) return std::string("nft: ") + std::strerror(spawned);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::string("nft: ") + std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (output) *output = std::move(said);
    return {};
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return "nft failed" + (said.empty() ? std::string() : ": " + said);
}

// The tables of our own. "add" before "delete" makes the deletion succeed whether or not a
// table was left behind (by a process that was killed); the whole file loads as one
// transaction, so the old table is replaced without a moment in between.
constexpr char kDnsTable[] = "borvanek-dns";
constexpr char kHoldTable[] = "borvanek-hold";

std::string replaceTable(const char* table) {
  return std::string("table inet ") + table + "\ndelete table inet " + table + "\ntable inet " +
         table + " {\n";
}

// What may always pass: the engine's own sockets, the adapter, the machine itself.
std::string exempt(const char* verdict) {
  return std::string("    meta mark ") + std::to_string(kSocketMark) + " " + verdict +
         "\n    oifgroup " + std::to_string(kAdapterGroup) + " " + verdict + "\n    oif \"lo\" " +
         verdict + "\n";
}

// DNS that would leave outside the adapter goes to the adapter's DNS address instead (so names
// keep resolving, through the tunnel, on a machine whose resolver is a LAN address), and what
// is not redirected (IPv6, or no address to send it to) is refused. dns4 is empty or an
// address that this file formatted itself from its binary form.
std::string dnsRules(const std::string& dns4) {
  std::string r = replaceTable(kDnsTable);
  if (!dns4.empty()) {
    r += "  chain divert {\n    type nat hook output priority -100; policy accept;\n";
    r += exempt("return");
    r += "    meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 dnat ip to " + dns4 + "\n";
    r += "  }\n";
  }
  r += "  chain guard {\n    type filter hook output priority 0; policy accept;\n";
  r += exempt("accept");
  // A diverted packet still shows its first route's interface here; it goes to the adapter.
  r += "    ct status dnat accept\n";
  r += "    meta l4proto { tcp, udp } th dport 53 reject\n  }\n}\n";
  return r;
}

base::Status removeTable(const std::string& table) {
  // Adding first makes the removal of a table that does not exist succeed.
  std::string why = runNft("table inet " + table + "\ndelete table inet " + table + "\n");
  if (!why.empty()) return base::Fail("remove packet filter " + table + ": " + why);
  return {};
}

// The hand-off of TCP to the engine's listener: one table per adapter, named by its index, so
// that two engines (each with its adapter) never take over each other's rules.
constexpr char kHandOffPrefix[] = "borvanek-tcp-";
// Loopback's MTU (65,536) less the IPv4 and TCP headers.
constexpr uint32_t kLoopbackMss = 65495;

// New TCP connections of this machine's programs that the routes send into the adapter go to
// the listener instead, through the kernel (the destination stays readable with
// SO_ORIGINAL_DST). The engine's own sockets are left alone whatever their route. After the DNS
// filter's divert (a DNS query over TCP it sends to the adapter stays a packet flow); only the
// first NAT that applies to a connection counts.
std::string handOffRules(const std::string& table, int index, const std::string& local,
                         std::uint16_t port) {
  std::string r =
      "table inet " + table + "\ndelete table inet " + table + "\ntable inet " + table + " {\n";
  r += "  chain handoff {\n    type nat hook output priority -99; policy accept;\n";
  r += "    meta mark " + std::to_string(kSocketMark) + " return\n";
  r += "    oif " + std::to_string(index) + " meta nfproto ipv4 meta l4proto tcp dnat ip to " +
       local + ":" + std::to_string(port) + "\n";
  r += "  }\n}\n";
  return r;
}

// Tables of the hand-off that exist now (those of adapters gone included).
std::vector<std::string> handOffTables() {
  std::string listed;
  if (!runNft("list tables\n", &listed).empty()) return {};
  std::vector<std::string> out;
  const std::string lead = std::string("table inet ") + kHandOffPrefix;
  size_t at = 0;
  while (at < listed.size()) {
    size_t end = listed.find('\n', at);
    if (end == std::string::npos) end = listed.size();
    std::string line = listed.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(lead)) continue;
    std::string digits = line.substr(lead.size());
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(kHandOffPrefix + digits);
  }
  return out;
}

class LinuxDevice : public Device {
 public:
  ~LinuxDevice() override { (void)Close(); }
  const std::string& name() const override { return name_; }
  size_t offloadHeader() const override { return vnetHeader_; }
  const std::string& dnsNote() const override { return dnsNote_; }

  // The descriptor is non-blocking: the wait is Asio's readiness wait on it, each read takes
  // one packet.
  base::Status Attach(asio::io_context& io) override {
    if (fd_ < 0) return base::Fail("adapter descriptor: the adapter is closed");
    stream_.emplace(io);
    asio::error_code ec;
    stream_->assign(fd_, ec);
    if (ec) {
      stream_.reset();
      return base::Fail("adapter descriptor: " + ec.message());
    }
    return {};
  }
  void Detach() override {
    if (!stream_) return;
    asio::error_code ec;
    stream_->cancel(ec);
    (void)stream_->release();  // the descriptor stays ours until Close
    stream_.reset();
  }
  asio::awaitable<void> Wait() override {
    co_await stream_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
  // Asio's read: tried at once, and only when it finds nothing queued does the wait go to the
  // event loop, where the descriptor stays registered (its own wait would re-register it
  // each time). A burst thus costs one read per packet and one that finds the queue empty.
  asio::awaitable<size_t> WaitRead(std::span<std::byte> buf) override {
    auto [ec, n] = co_await stream_->async_read_some(
        asio::buffer(buf.data(), buf.size()), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);  // detached
    // Gone (see Read): the stack's loop ends as failed.
    if (ec) throw std::runtime_error("read from the adapter: " + ec.message());
    co_return n;
  }
  size_t Read(std::span<std::byte> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The adapter is gone (removed from outside: the descriptor stays readable and every
      // read fails): there is no traffic left to carry, so the stack's loop ends as failed
      // rather than spin on the error.
      throw std::runtime_error(std::string("read from the adapter: ") + std::strerror(errno));
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void Write(std::span<const std::byte> packet) override {
    (void)!::write(fd_, packet.data(), packet.size());
  }

  base::Result<bool> HandOffTcp(std::uint32_t local, std::uint16_t port) override {
    if (fd_ < 0) return base::Fail("the adapter is closed");
    in_addr a{};
    a.s_addr = htonl(local);
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) return base::Fail("bad listener address");
    std::string table = kHandOffPrefix + std::to_string(index_);
    if (std::string why = runNft(handOffRules(table, index_, text, port)); !why.empty())
      return base::Fail("install the TCP hand-off: " + why);
    handOffTable_ = table;
    // A handed-off connection runs over loopback, but its program took its MSS from the
    // adapter's routes: the listener would then send a download in adapter-sized segments,
    // about 45 times the packets for the receiving program's kernel to take in. The routes ask
    // for loopback's MSS instead. Safe for anything else that uses them: a sender still bounds
    // its segments by its own path, and routed traffic does not read this. Speed only, so a
    // refusal leaves the routes as they were.
    Netlink nl;
    if (nl.open()) {
      for (const auto& p : routes_)
        if (p.family == AF_INET) (void)changeRoute(nl, true, index_, p, kLoopbackMss);
    }
    return true;
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    Detach();
    base::Status result;
    Netlink nl;
    if (nl.open()) {
      for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        int err = changeRoute(nl, false, index_, *it);
        if (err && err != ESRCH && err != ENODEV && result)
          result = std::unexpected(sysError("remove route", err));
      }
    }
    routes_.clear();
    if (dnsFilter_) {
      if (auto st = removeTable(kDnsTable); !st && result) result = st;
      dnsFilter_ = false;
    }
    if (!handOffTable_.empty()) {
      if (auto st = removeTable(handOffTable_); !st && result) result = st;
      handOffTable_.clear();
    }
    // Without TUNSETPERSIST the kernel deletes the adapter, with its addresses, when the
    // last descriptor closes.
    ::close(fd_);
    fd_ = -1;
    return result;
  }

  base::Status open(const Settings& s) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(fileError("open /dev/net/tun", errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (s.offload ? IFF_VNET_HDR : 0);
    if (s.name.size() >= IFNAMSIZ) return base::Fail("adapter name too long: " + s.name);
    std::strncpy(ifr.ifr_name, s.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) < 0)
      return std::unexpected(fileError("create adapter " + s.name, errno));
    name_ = ifr.ifr_name;
    if (s.offload) {
      vnetHeader_ = kVirtioNetHeader;
      int size = static_cast<int>(vnetHeader_);
      if (::ioctl(fd_, TUNSETVNETHDRSZ, &size) < 0)
        return std::unexpected(sysError("adapter header size", errno));
      // Without offload the header stays (all zero) and packets come one by one.
      (void)::ioctl(fd_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
    }
    index_ = static_cast<int>(if_nametoindex(name_.c_str()));
    if (index_ == 0) return std::unexpected(sysError("adapter index", errno));

    Netlink nl;
    if (auto st = nl.open(); !st) return st;
    if (auto st = setLink(nl, index_, s.mtu); !st) return st;
    bool v6 = ipv6Usable(name_, ipv6Note_);
    for (const auto& text : s.gateway) {
      auto p = parsePrefix(text);
      if (!p) return base::Fail("bad adapter address: " + text);
      if (p->family == AF_INET6 && !v6) continue;
      if (int err = addAddress(nl, index_, *p))
        return std::unexpected(sysError("set adapter address " + text, err));
    }
    for (const auto& text : s.routes) {
      auto p = parsePrefix(text);
      if (!p) return base::Fail("bad route: " + text);
      if (p->family == AF_INET6 && !v6) continue;
      if (int err = changeRoute(nl, true, index_, *p))
        return std::unexpected(sysError("add route " + text, err));
      routes_.push_back(*p);
    }
    dnsNote_ = announceDNS(index_, s.dns);
    if (s.blockDnsLeak) {
      std::string dns4;
      if (auto p = parsePrefix(s.dns); p && p->family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, p->addr, text, sizeof text)) dns4 = text;
      }
      if (std::string why = runNft(dnsRules(dns4)); !why.empty())
        return base::Fail("install the DNS leak filter: " + why);
      dnsFilter_ = true;
    }
    return {};
  }

  const std::string& ipv6Note() const override { return ipv6Note_; }

 private:
  int fd_ = -1;
  std::optional<asio::posix::stream_descriptor> stream_;
  int index_ = 0;
  size_t vnetHeader_ = 0;
  std::string name_;
  std::string dnsNote_;
  std::string ipv6Note_;
  bool dnsFilter_ = false;
  std::string handOffTable_;  // the hand-off's table while installed
  std::vector<Prefix> routes_;
};

}  // namespace

base::Result<std::unique_ptr<Device>> Open(const Settings& settings) {
  auto dev = std::make_unique<LinuxDevice>();
  if (auto st = dev->open(settings); !st) {
    (void)dev->Close();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<Device>(std::move(dev));
}

base::Result<std::string> PhysicalInterface() {
  Netlink nl;
  if (auto st = nl.open(); !st) return std::unexpected(st.error());
  Request req(RTM_GETROUTE, NLM_F_DUMP);
  req.body<rtmsg>()->rtm_family = AF_INET;
  int bestIndex = 0;
  uint32_t bestMetric = UINT32_MAX;
  int err = nl.dump(req, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_dst_len != 0 || rt->rtm_table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST)
      return;
    int index = 0;
    uint32_t metric = 0;
    int len = RTM_PAYLOAD(h);
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_OIF) index = *static_cast<int*>(RTA_DATA(a));
      if (a->rta_type == RTA_PRIORITY) metric = *static_cast<uint32_t*>(RTA_DATA(a));
    }
    if (index && metric < bestMetric) {
      bestIndex = index;
      bestMetric = metric;
    }
  });
  if (err) return std::unexpected(sysError("read routes", err));
  if (!bestIndex) return std::string();
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(bestIndex, name)) return std::unexpected(sysError("interface name", errno));
  return std::string(name);
}

base::Status BindToInterface(NativeSocket fd, const std::string& interface) {
  unsigned mark = kSocketMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
    return std::unexpected(sysError("mark socket", errno));
  if (interface.empty()) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                   static_cast<socklen_t>(interface.size())) < 0)
    return std::unexpected(sysError("bind to " + interface, errno));
  return {};
}

base::Status HoldTraffic() {
  std::string rules = replaceTable(kHoldTable);
  // Earlier than the DNS filter, so that nothing is redirected while held.
  rules += "  chain guard {\n    type filter hook output priority -200; policy accept;\n";
  rules += exempt("accept");
  rules += "    drop\n  }\n}\n";
  if (std::string why = runNft(rules); !why.empty())
    return base::Fail("hold traffic during the reconnect: " + why);
  return {};
}

base::Status ReleaseTraffic() { return removeTable(kHoldTable); }

base::Status RemoveFilters() {
  base::Status result = removeTable(kDnsTable);
  if (auto hold = removeTable(kHoldTable); !hold && result) result = hold;
  for (const auto& table : handOffTables())
    if (auto st = removeTable(table); !st && result) result = st;
  return result;
}

}  // namespace borvanek::engine::tun
