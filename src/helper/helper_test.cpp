// The real helper over its real socket: who may ask, what it accepts, and that it starts,
// holds and stops for real (root, in a network namespace of the test's own).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/text.h"
#include "engine/e2e/netns.h"
#include "engineconf/engineconf.h"
#include "helper/session.h"
#include "links/links.h"
#include "tunnel/protocol.h"
#include "tunnel/socket.h"

namespace borvanek::helper {
namespace {

namespace fs = std::filesystem;

// The checkout: scripts/install-helper and the units come from it.
std::string sourceDir() {
  const char* dir = std::getenv("BORVANEK_SOURCE_DIR");
  return dir && *dir ? dir : BORVANEK_SOURCE_FALLBACK;
}
using namespace tunnel::protocol;

TEST(Session, ActiveUidAndWhoIsAllowed) {
  EXPECT_EQ(ActiveUid("# logind\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nUIDS=1000 1001\n"), 1000u);
  EXPECT_EQ(ActiveUid("IS_SEAT0=1\nUIDS=1000\n"), std::nullopt);  // nobody in the foreground
  EXPECT_EQ(ActiveUid("ACTIVE_UID=-1\n"), std::nullopt);
  EXPECT_EQ(ActiveUid("ACTIVE_UID=10x\n"), std::nullopt);
  EXPECT_EQ(ActiveUid(""), std::nullopt);
  EXPECT_TRUE(Allowed(0, std::nullopt));
  EXPECT_TRUE(Allowed(1000, 1000u));
  EXPECT_FALSE(Allowed(1001, 1000u));
  EXPECT_FALSE(Allowed(1000, std::nullopt));
}

constexpr uid_t kUser = 4242;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The helper runs in the engine tests' client namespace (engine/e2e/netns.h): a start needs a
// server that answers, and their Shadowsocks server does.
class Helper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      why = "needs root: the helper runs as root, clients as others";
      return;
    }
    net = new engine::e2e::Namespaces;
    if (!net->Setup(why)) {
      net->Teardown();
      delete net;
      net = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (net) net->Teardown();
    delete net;
    net = nullptr;
  }
  void SetUp() override {
    if (!net) GTEST_SKIP() << why;
    dir_ = fs::temp_directory_path() / ("borvanek-helper-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    socket_ = (dir_ / "helper.sock").string();
    std::string log = (dir_ / "engine.log").string();
    const char* argv[] = {BORVANEK_HELPER, "--socket", socket_.c_str(), "--allow-uid",
                          "4242",          "--log",    log.c_str(),     nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    for (int i = 0; i < 100 && !fs::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket_)) << "the helper did not listen";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // A signal ends the helper with 0; anything else is a fault (or a sanitizer's report).
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  int connectAs(uid_t uid) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string path = socket_;
    if (!root_.empty()) {
      // Another user may not look into a container through /proc/PID/root: the child that
      // asks as that user enters the container's root first (root asks from this process).
      if (uid == 0) {
        path = root_ + socket_;
      } else if (::chroot(root_.c_str()) != 0 || ::chdir("/") != 0) {
        return -1;
      }
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    if (uid != 0 && ::setresuid(uid, uid, uid) != 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
  }

  // Sends one request body as the user uid (in a child process for anyone but root) and
  // returns the reply's body, or "closed" when none came.
  std::string ask(const std::string& body, uid_t uid = 0) {
    int out[2];
    if (::pipe(out) != 0) return "pipe";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      int fd = connectAs(uid);
      std::string answer = "closed";
      if (fd >= 0) {
        // A refusal may come before the request is written: the reply is read in any case.
        (void)WriteMessage(fd, body);
        if (auto r = ReadMessage(fd)) answer = *r;
      }
      (void)!::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, n);
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return answer;
  }
  // Sends one request as root from this process and returns the reply; the connection stays
  // open in fd (a start lasts as long as it).
  std::string keep(const std::string& body, int& fd) {
    fd = connectAs(0);
    if (fd < 0 || !WriteMessage(fd, body)) return "closed";
    auto r = ReadMessage(fd);
    return r ? *r : "closed";
  }
  static bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 100; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
  }
  static bool ok(const std::string& reply) {
    auto r = ParseReply(reply);
    return r && r->ok;
  }

  static std::string config(const std::string& name, const std::string& log, int port = 8388) {
    auto node = links::Parse("ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") +
                             "@10.200.1.2:" + std::to_string(port) + "#one");
    auto tun = engineconf::WindowsTun(log);
    tun.Name = name;
    std::vector<model::ProxyNode> nodes{*node};
    auto doc = nlohmann::json::parse(*engineconf::JSON(nodes, model::DefaultOptions(), tun));
    doc["dns"]["servers"] = {"10.200.1.2"};
    return doc.dump();
  }
  static inline engine::e2e::Namespaces* net = nullptr;
  static inline std::string why;
  static bool adapter(const std::string& name) {
    return sh("ip link show " + name).find("mtu") != std::string::npos;
  }

  fs::path dir_;
  std::string socket_;
  std::string root_;  // the root socket_ is seen from, if not this process's
  pid_t pid_ = -1;
};

TEST_F(Helper, OnlyRootAndTheAllowedUserAreServed) {
  const std::string stop = Encode(Request{Command::kStop, {}});
  auto refused = ParseReply(ask(stop, 65534));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "Включать и выключать VPN может только пользователь активного сеанса.");
  EXPECT_TRUE(ok(ask(stop, kUser)));
  EXPECT_TRUE(ok(ask(stop, 0)));
}

TEST_F(Helper, RefusesCommandsPathsAndUnknownFields) {
  const char* requests[] = {
      R"({"command": "run", "program": "/bin/sh"})",
      R"({"command": "exec"})",
      R"({"command": "start", "configuration": "{}", "assets": "/etc"})",
      R"({"command": "stop", "log": "/etc/passwd"})",
      R"({"command": "start"})",
      R"({"command": ["stop"]})",
      "not json",
  };
  for (const char* r : requests) {
    auto reply = ParseReply(ask(r, kUser));
    ASSERT_TRUE(reply) << r;
    EXPECT_FALSE(reply->ok) << r;
    EXPECT_TRUE(reply->error.starts_with("Служба «Борванек» не приняла запрос")) << reply->error;
  }
  EXPECT_TRUE(ok(ask(Encode(Request{Command::kStop, {}}), kUser)));  // still serving
}

TEST_F(Helper, StartsAndStopsTheEngineWithItsOwnLog) {
  // The configuration's log path is not the helper's to follow: its own file is written.
  std::string planted = (dir_ / "planted.log").string();
  int first = -1;
  auto started = keep(Encode(Request{Command::kStart, config("bvhelp0", planted)}), first);
  ASSERT_TRUE(ok(started)) << started;
  EXPECT_TRUE(adapter("bvhelp0"));
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(fs::exists(dir_ / "engine.log"));

  // A start that fails tells the user why, in Russian, and leaves nothing running.
  auto bad = ParseReply(
      ask(Encode(Request{Command::kStart, config("name-longer-than-fifteen", "")}), kUser));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_TRUE(bad->error.starts_with("Не удалось запустить VPN.\n\n")) << bad->error;
  EXPECT_FALSE(adapter("bvhelp0"));
  ::close(first);

  int second = -1;
  ASSERT_TRUE(ok(keep(Encode(Request{Command::kStart, config("bvhelp1", "")}), second)));
  EXPECT_TRUE(adapter("bvhelp1"));
  EXPECT_TRUE(ok(ask(Encode(Request{Command::kStop, {}}), kUser)));
  EXPECT_FALSE(adapter("bvhelp1"));
  ::close(second);

  // A program that goes away without a stop takes its engine with it...
  int third = -1;
  ASSERT_TRUE(ok(keep(Encode(Request{Command::kStart, config("bvhelp2", "")}), third)));
  int fourth = -1;
  ASSERT_TRUE(ok(keep(Encode(Request{Command::kStart, config("bvhelp3", "")}), fourth)));
  ::close(third);  // ...but not the engine that replaced its own
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(adapter("bvhelp3"));
  ::close(fourth);
  EXPECT_TRUE(eventually([&] { return !adapter("bvhelp3"); }));

  // Ended by a signal, the helper takes its engine down with it.
  int fifth = -1;
  ASSERT_TRUE(ok(keep(Encode(Request{Command::kStart, config("bvhelp4", "")}), fifth)));
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_FALSE(adapter("bvhelp4"));
  ::close(fifth);
}

// The running engine's figures, a check of its server and a measure beside it, asked over the
// socket as the program asks them.
TEST_F(Helper, ReportsFiguresChecksAndMeasures) {
  auto idle = ParseReply(ask(Encode(Request{Command::kCounters, {}, {}}), kUser));
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->ok);
  EXPECT_FALSE(idle->counters);  // nothing runs
  auto unchecked = ParseReply(ask(Encode(Request{Command::kCheck, {}, {}}), kUser));
  ASSERT_TRUE(unchecked);
  EXPECT_FALSE(unchecked->ok);

  int fd = -1;
  ASSERT_TRUE(ok(keep(Encode(Request{Command::kStart, config("bvhelp5", "")}), fd)));
  auto figures = ParseReply(ask(Encode(Request{Command::kCounters, {}, {}}), kUser));
  ASSERT_TRUE(figures && figures->counters);
  EXPECT_EQ(figures->counters->outbound, "proxy");
  EXPECT_GE(figures->counters->idle, 0);
  EXPECT_TRUE(ok(ask(Encode(Request{Command::kCheck, {}, {}}), kUser)));
  auto measured = ParseReply(
      ask(Encode(Request{Command::kMeasure, {}, {config("x", ""), config("y", "", 8399), "{"}}),
          kUser));
  ASSERT_TRUE(measured && measured->latencies);
  ASSERT_EQ(measured->latencies->size(), 3u);
  EXPECT_TRUE((*measured->latencies)[0]);
  EXPECT_FALSE((*measured->latencies)[1]);
  EXPECT_FALSE((*measured->latencies)[2]);
  EXPECT_TRUE(adapter("bvhelp5"));  // the measure left the running engine alone
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return !adapter("bvhelp5"); }));
}

TEST_F(Helper, HoldLastsAsLongAsItsConnection) {
  if (sh("command -v nft").empty()) GTEST_SKIP() << "nft is not installed (scripts/setup)";
  int fd = connectAs(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteMessage(fd, Encode(Request{Command::kHold, {}})));
  auto reply = ReadMessage(fd);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(ok(*reply)) << *reply;
  EXPECT_NE(sh("nft list tables").find("borvanek-hold"), std::string::npos);
  ::close(fd);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = sh("nft list tables").find("borvanek-hold") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

// The units as the install script writes them: systemd's own checker accepts them (it also
// wants ExecStart's binary where the unit says), the service starts the installed binary and the
// socket listens where the program looks by default. Then the helper as systemd starts it: on
// a socket handed over by socket activation (systemd-socket-activate stands in for systemd).
TEST(Units, InstalledUnitsVerifyAndTheHelperServesAnActivatedSocket) {
  if (sh("command -v systemd-analyze && command -v systemd-socket-activate").find("activate") ==
      std::string::npos)
    GTEST_SKIP() << "systemd-analyze and systemd-socket-activate are needed (package systemd)";
  fs::path root = fs::temp_directory_path() / ("borvanek-units-" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::string out = sh("bash " + sourceDir() + "/scripts/install-helper --root " + root.string() +
                       " --binary " + BORVANEK_HELPER + " && echo installed");
  ASSERT_NE(out.find("installed"), std::string::npos) << out;
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  fs::path units = root / "etc/systemd/system";
  std::string service = text(units / "borvanek-helper.service");
  std::string socket = text(units / "borvanek-helper.socket");
  EXPECT_NE(service.find("\nExecStart=/usr/local/bin/borvanek-helper\n"), std::string::npos);
  EXPECT_EQ(fs::status(root / "usr/local/bin/borvanek-helper").permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_NE(socket.find(std::string("\nListenStream=") + kDefaultSocket + "\n"), std::string::npos);
  // The logs folder the service creates is where the helper writes by default.
  EXPECT_NE(service.find("\nLogsDirectory=borvanek\n"), std::string::npos);

  // systemd-analyze resolves the units' dependencies (sockets.target, sysinit.target) in the
  // root: give it the system's own.
  fs::create_directories(root / "usr/lib/systemd");
  fs::copy("/lib/systemd/system", root / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string verify = "systemd-analyze verify --root=" + root.string() +
                       " borvanek-helper.socket borvanek-helper.service";
  std::string verdict = sh(verify + " && echo verified");
  EXPECT_EQ(verdict, "verified\n");
  fs::remove(root / "usr/local/bin/borvanek-helper");  // the checker is not blind to it
  EXPECT_NE(sh(verify).find("borvanek-helper is not executable"), std::string::npos);

  fs::path activated = root / "activated.sock";
  std::string log = (root / "engine.log").string();
  pid_t pid = -1;
  const char* argv[] = {"systemd-socket-activate",
                        "-l",
                        activated.c_str(),
                        BORVANEK_HELPER,
                        "--allow-uid",
                        "4242",
                        "--log",
                        log.c_str(),
                        nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, activated.c_str(), activated.string().size());
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      fd = s;
    } else {
      ::close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_GE(fd, 0) << "nothing listened on the activated socket";
  ASSERT_TRUE(WriteMessage(fd, Encode(Request{Command::kStop, {}})));
  auto reply = ReadMessage(fd);
  ASSERT_TRUE(reply);
  auto parsed = ParseReply(*reply);
  ASSERT_TRUE(parsed) << *reply;
  EXPECT_TRUE(parsed->ok) << parsed->error;
  ::close(fd);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The socket belongs to systemd: the helper leaves it in place.
  EXPECT_TRUE(fs::exists(activated));
  fs::remove_all(root);
}

// The units under systemd itself: systemd boots as PID 1 of a container (systemd-nspawn) whose
// root is an overlay on this machine's own file system, so it runs the installed system's
// systemd with the units exactly as install-helper puts them; the container shares the test's
// client namespace, where the engine's server answers. Nothing it writes outlives the test.
class UnderSystemd : public Helper {
 protected:
  void SetUp() override {
    if (!net) GTEST_SKIP() << why;
    if (sh("command -v systemd-nspawn").empty() || !fs::exists("/lib/systemd/systemd"))
      GTEST_SKIP() << "systemd and systemd-nspawn are needed (packages systemd, "
                      "systemd-container: scripts/setup)";
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for the engine's adapter";
    dir_ = fs::temp_directory_path() / ("borvanek-systemd-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "layer");
    fs::create_directories(dir_ / "root");
    machine_ = "bvsd" + std::to_string(::getpid());
    // The mounts live in a mount namespace of their own and go with it. The container's /tmp is
    // its own, so the source tree and the helper binary (a checkout may live under /tmp) are
    // bound in at the same paths. systemd-nspawn leaves
    // CAP_NET_ADMIN out of a container on a network namespace it did not make: it is given
    // back, as a real machine's systemd has it.
    std::string d = dir_.string();
    std::string script =
        "set -e; mount -t tmpfs tmpfs " + d + "/layer; mkdir " + d + "/layer/up " + d +
        "/layer/work; mount -t overlay overlay -o lowerdir=/,upperdir=" + d +
        "/layer/up,workdir=" + d + "/layer/work " + d + "/root; exec systemd-nspawn -q -D " + d +
        "/root --machine=" + machine_ + " --network-namespace-path=/run/netns/" + net->client +
        " --register=no --keep-unit --link-journal=no --bind=/dev/net/tun "
        "--bind-ro=" +
        sourceDir() + " --bind-ro=" + fs::path(BORVANEK_HELPER).parent_path().string() +
        " "
        "--capability=CAP_NET_ADMIN -b -- "
        "systemd.unit=sockets.target >" +
        d + "/boot.log 2>&1";
    const char* argv[] = {"unshare", "-m", "--propagation", "private",
                          "sh",      "-c", script.c_str(),  nullptr};
    ASSERT_EQ(
        ::posix_spawnp(&nspawn_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // systemd is the container's PID 1, the one child of systemd-nspawn.
    std::string children =
        "/proc/" + std::to_string(nspawn_) + "/task/" + std::to_string(nspawn_) + "/children";
    ASSERT_TRUE(eventually(
        [&] {
          std::ifstream in(children);
          return bool(in >> leader_) && leader_ > 0 &&
                 inside("systemctl is-system-running").starts_with("running");
        },
        600))
        << inside("systemctl is-system-running") << sh("cat " + d + "/boot.log");
    root_ = "/proc/" + std::to_string(leader_) + "/root";
    socket_ = kDefaultSocket;
  }
  void TearDown() override {
    if (leader_ > 0) inside("systemctl poweroff");
    if (nspawn_ > 0) {
      int status = 0;
      bool ended = eventually([&] { return ::waitpid(nspawn_, &status, WNOHANG) == nspawn_; });
      if (!ended) {
        ::kill(nspawn_, SIGKILL);
        ::waitpid(nspawn_, nullptr, 0);
      }
    }
    fs::remove_all("/run/systemd/nspawn/propagate/" + machine_);
    Helper::TearDown();
  }
  // Runs a command inside the container (all of its namespaces) and returns its output.
  std::string inside(const std::string& cmd) {
    return sh("nsenter -t " + std::to_string(leader_) + " -a " + cmd);
  }
  static bool eventually(const std::function<bool()>& check, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check();
  }

  std::string machine_;
  pid_t nspawn_ = -1;
  pid_t leader_ = -1;
};

TEST_F(UnderSystemd, TheSocketStartsTheHelperWhichServesChecksAndStops) {
  std::string installed = inside("bash " + sourceDir() + "/scripts/install-helper --binary " +
                                 BORVANEK_HELPER + " && echo installed");
  ASSERT_NE(installed.find("installed"), std::string::npos) << installed;
  // Enabled and listening, and no helper runs before someone asks.
  EXPECT_EQ(inside("systemctl is-enabled borvanek-helper.socket"), "enabled\n");
  EXPECT_EQ(inside("systemctl is-active borvanek-helper.socket"), "active\n");
  EXPECT_EQ(inside("systemctl is-active borvanek-helper.service"), "inactive\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + socket_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // The first connection starts the service; a user with no session there is refused by the
  // helper's own check of the peer.
  auto refused = ParseReply(ask(Encode(Request{Command::kStop, {}}), kUser));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "Включать и выключать VPN может только пользователь активного сеанса.");
  EXPECT_EQ(inside("systemctl is-active borvanek-helper.service"), "active\n");

  // Root starts an engine inside the service's sandbox: the adapter comes up, and the log is
  // in the folder the unit made for it, readable by root alone.
  int fd = -1;
  auto started = keep(Encode(Request{Command::kStart, config("bvsd0", "")}), fd);
  ASSERT_TRUE(ok(started)) << started << inside("journalctl -u borvanek-helper --no-pager");
  EXPECT_TRUE(adapter("bvsd0"));
  fs::path logs = root_ + "/var/log/borvanek";
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(logs / "engine.log"));

  // Stopping the service ends the helper cleanly and takes the engine down; the socket stays
  // and the next request starts the helper again.
  inside("systemctl stop borvanek-helper.service");
  EXPECT_EQ(inside("systemctl show -p Result -p ExecMainStatus --value borvanek-helper.service"),
            "success\n0\n");
  EXPECT_FALSE(adapter("bvsd0"));
  ::close(fd);
  EXPECT_EQ(inside("systemctl is-active borvanek-helper.socket"), "active\n");
  EXPECT_TRUE(ok(ask(Encode(Request{Command::kStop, {}}))));
  EXPECT_EQ(inside("systemctl is-active borvanek-helper.service"), "active\n");
}

}  // namespace
}  // namespace borvanek::helper
