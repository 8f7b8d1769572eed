/*
 * Tests the loopback web shell in two layers. First, its pure helpers (bridge-message reading,
 * guarded calls, HTTP head parsing) are checked against tables of cases. Then a fixture starts a
 * real Server on a free port, runs it on its own thread and talks to it over raw sockets, one
 * connection per request. The fixture records every bound call under a mutex, and a flag decides
 * whether beforeClose keeps the window open. Teardown clears that flag so Run can return. A
 * subclass lowers the connection, deadline and queue limits so that tests can reach them quickly.
 */
#include "shell/web/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shell/web/internal.h"

namespace borvanek::shell::web {
namespace {

using namespace std::chrono_literals;

// One parsed response; status stays 0 and head and body stay empty when no blank line ending the
// head came back.
struct Reply {
  int status = 0;
  std::string head, body;
};

// The descriptor is returned even when connect fails, which only fails the test. The 30-second
// receive timeout makes recv return -1 on a stuck server instead of hanging the test run.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request over its own connection; the server closes after answering.
Reply request(int port, const std::string& raw) {
  // The raw bytes are sent unchanged so that tests can send malformed heads; MSG_NOSIGNAL keeps a
  // peer that already closed from raising SIGPIPE in the test process.
  int fd = connectTo(port);
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Reply r;
  // The head ends at the first CRLF CRLF and everything after it is the body, whatever its length.
  std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = data.substr(0, end);
  r.body = data.substr(end + 4);
  // Offset 9 skips "HTTP/1.1 ", and atoi stops at the next space, so "HTTP/1.1 404 Not Found"
  // gives 404.
  r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// Binary mode keeps fonts and images byte for byte for the comparison; a file that cannot be
// opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Only an object with a string method and an args array is a call, and args comes back as the
// array's text, e.g. ["a"]. Only a clipboard field that is exactly true asks for the clipboard;
// any other value, including null alongside a valid call, makes the whole message invalid with
// empty method and args.
TEST(BridgeMessage, ReadsCallsAndTheClipboardAndRefusesTheRest) {
  struct Case {
    std::string text;
    BridgeMessage::Kind kind;
    std::string method, args;
  } cases[] = {
      {R"({"method":"Select","args":["a"]})", BridgeMessage::kCall, "Select", R"(["a"])"},
      {R"({"clipboard":true})", BridgeMessage::kClipboard, "", ""},
      // A clipboard field that is not true: neither a clipboard request nor a crash.
      {R"({"clipboard":"yes"})", BridgeMessage::kInvalid, "", ""},
      {R"({"clipboard":1})", BridgeMessage::kInvalid, "", ""},
      {R"({"clipboard":null,"method":"State","args":[]})", BridgeMessage::kInvalid, "", ""},
      {R"({"clipboard":false})", BridgeMessage::kInvalid, "", ""},
      {R"({"method":7,"args":[]})", BridgeMessage::kInvalid, "", ""},
      {R"({"method":"State"})", BridgeMessage::kInvalid, "", ""},
      {R"(["State"])", BridgeMessage::kInvalid, "", ""},
      {"{", BridgeMessage::kInvalid, "", ""},
      {"", BridgeMessage::kInvalid, "", ""},
  };
  // Each expectation streams the input text, so a failure names the case that broke.
  for (const Case& c : cases) {
    BridgeMessage m = ReadBridgeMessage(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.method, c.method) << c.text;
    EXPECT_EQ(m.args, c.args) << c.text;
  }
}

// CallSafely must turn an exception from the caller, even bad_alloc, into an error and must pass
// an ordinary result through unchanged.
TEST(BridgeMessage, AThrowingCallBecomesAnError) {
  Caller throwing = [](std::string_view, std::string_view) -> base::Result<std::string> {
    throw std::bad_alloc();
  };
  base::Result<std::string> out = CallSafely(throwing, "State", "[]");
  ASSERT_FALSE(out);
  // rfind with position 0 is a starts-with test: the message must begin with the method name and
  // ": ".
  EXPECT_EQ(out.error().message.rfind("State: ", 0), 0u) << out.error().message;
  Caller fine = [](std::string_view, std::string_view) -> base::Result<std::string> { return "1"; };
  EXPECT_EQ(CallSafely(fine, "State", "[]").value_or(""), "1");
}

// parseHead returns 0 for an accepted head, or else the status to refuse with. On success it sets
// the body length (0 without Content-Length) and keeps header names lowercased, since
// "CONTENT-LENGTH" is then found as "content-length". A length of 1048577 is refused with 413.
// Negative or non-decimal lengths, a target without a leading slash, any version but HTTP/1.1, a
// doubled space, an empty or colon-less header, Host given twice in any case, and an empty head
// all give 400.
TEST(ParseHead, ReadsOrRefusesTheHead) {
  struct Case {
    std::string head;
    int want;
    std::size_t length = 0;
  } cases[] = {
      {"GET /t/ HTTP/1.1\r\nHost: 127.0.0.1:1", 0},
      {"POST /t/call/X HTTP/1.1\r\nCONTENT-LENGTH: 12", 0, 12},
      {"POST /t/call/X HTTP/1.1\r\nContent-Length: 1048577", 413},
      {"POST /t/call/X HTTP/1.1\r\nContent-Length: -1", 400},
      {"POST /t/call/X HTTP/1.1\r\nContent-Length: 1e3", 400},
      {"GET t/ HTTP/1.1", 400},
      {"GET /t/ HTTP/2", 400},
      {"GET /t/  HTTP/1.1", 400},
      {"GET /t/ HTTP/1.1\r\n: empty name", 400},
      {"GET /t/ HTTP/1.1\r\nno colon", 400},
      {"GET /t/ HTTP/1.1\r\nHost: a\r\nhost: b", 400},
      {"", 400},
  };
  for (const Case& c : cases) {
    internal::Request req;
    // Primed with 99 so that a success which left the length unset, instead of writing 0, is
    // caught.
    std::size_t length = 99;
    EXPECT_EQ(internal::parseHead(c.head, req, length), c.want) << c.head;
    if (c.want == 0) {
      EXPECT_EQ(length, c.length) << c.head;
      EXPECT_TRUE(req.headers.contains(c.length ? "content-length" : "host")) << c.head;
    }
  }
}

// A real server per test, built in SetUp and ended in TearDown; the hooks write into the fields
// below so that tests can watch them.
class WebShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.methods = {"State", "Toggle", "Import"};
    // The caller runs on the server's threads, so calls is only touched under mu.
    o.call = [this](std::string_view method, std::string_view args) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back(std::string(method) + " " + std::string(args));
      // Import always fails, so a test can see a caller error come back as a 400 reply whose body
      // is the message.
      if (method == "Import") return base::Fail("Import: argument 1 must be a text");
      return std::string(R"({"status":"disconnected"})");
    };
    // Fulfilling the promise tells SetUp that Run has started; a second set_value would throw, so
    // startup must run only once.
    o.hooks.startup = [this](Shell*) { started.set_value(); };
    o.hooks.domReady = [this](Shell* s) {
      s->SetSize(393, 700);
      s->Show();
    };
    // Returning true keeps the window open (hidden here); returning false lets it close, and the
    // program ends.
    o.hooks.beforeClose = [this](Shell* s) {
      if (!keepOpen) return false;
      s->Hide();
      return true;
    };
    o.hooks.shutdown = [this](Shell*) { shutdowns++; };
    // 810 differs from the 1080 default, so Screens() is seen to report the option, not the
    // default.
    o.screenHeight = 810;
    // Tune runs before the Server is built, because the options are moved into it.
    Tune(o);
    server = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(server->Listen());
    std::string url = server->URL();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:"));
    port = std::atoi(url.c_str() + 17);
    token = url.substr(url.find('/', 7) + 1);
    token.pop_back();
    // Run blocks until the application quits, so it gets its own thread. Tests start only once the
    // startup hook has run, with a 30-second limit.
    runner = std::thread([this] { server->Run(); });
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  }
  // The first Quit may be vetoed by beforeClose while keepOpen is set. Clearing the flag and
  // quitting again lets Run return, so join cannot hang. Tests that already ended Run leave an
  // empty joinable thread here.
  void TearDown() override {
    server->Quit();
    keepOpen = false;
    server->Quit();
    runner.join();
    server.reset();
  }

  // Does nothing by default; subclasses override it to change the options before the server is
  // built.
  virtual void Tune(Options&) {}

  Reply get(const std::string& path, const std::string& extra = "") {
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\n" + extra + "\r\n");
  }
  // Content-Length is set to the body's size, so the server reads exactly the body and no more.
  Reply post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return request(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                             "\r\n" + body);
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::promise<void> started;
  // Atomic because beforeClose reads it on a server thread while the test writes it.
  std::atomic<bool> keepOpen{true};
  std::atomic<int> shutdowns{0};
  std::unique_ptr<Server> server;
  std::thread runner;
  int port = 0;
  std::string token;
};

// The index must be served as UTF-8 HTML with the bridge script before </head> and the app script
// after it. The bound method names must be embedded as a JSON array in their declared order. Every
// other file must match the source tree byte for byte, with a type chosen by extension.
TEST_F(WebShellTest, ServesThePageWithTheBridgeInItsHead) {
  Reply index = get("/" + token + "/");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  std::size_t bridge = index.body.find("window, 'borvanek'");
  std::size_t head = index.body.find("</head>");
  std::size_t app = index.body.find("<script src=\"app.js\">");
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(bridge, head);
  EXPECT_LT(head, app);
  EXPECT_NE(index.body.find(R"(["State","Toggle","Import"])"), std::string::npos);

  // The test fails, rather than skipping, when the source root is not given.
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  ASSERT_TRUE(root);
  struct Case {
    std::string path, type;
  } cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"flags/de.svg", "image/svg+xml"},
      {"fonts/nunito-cyrillic-wght-normal.woff2", "font/woff2"},
  };
  for (const Case& c : cases) {
    // The ?v=1 query checks that a query string does not change which file is served.
    Reply r = get("/" + token + "/" + c.path + "?v=1");
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_NE(r.head.find("Content-Type: " + c.type), std::string::npos) << c.path;
    EXPECT_EQ(r.body, readFile(std::string(root) + "/frontend/" + c.path)) << c.path;
  }
  // Test files, documents, paths reaching above the page's folder and files that do not exist must
  // all answer 404 alike.
  for (std::string path : {"tests/harness.js", "BRIDGE.md", "../CMakeLists.txt", "flags/zz.svg"}) {
    EXPECT_EQ(get("/" + token + "/" + path).status, 404) << path;
  }
}

// Missing and wrong tokens get 404, the wrong one being zeros of the right length. A missing or
// foreign Host, or a foreign Origin, gets 403. A second Host, a chunked body or a line that is not
// HTTP gets 400. An encoded slash in a method name gets 404, and an oversized Content-Length gets
// 413 before any body is sent.
TEST_F(WebShellTest, RefusesWhatIsNotItsOwn) {
  std::string p = std::to_string(port);
  struct Case {
    std::string name, raw;
    int want;
  } cases[] = {
      {"no token", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 404},
      {"wrong token",
       "GET /" + std::string(token.size(), '0') + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
       404},
      {"no host", "GET /" + token + "/ HTTP/1.1\r\n\r\n", 403},
      {"foreign host", "GET /" + token + "/ HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n",
       403},
      {"two hosts",
       "GET /" + token + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: x.example\r\n\r\n", 400},
      {"foreign origin",
       "POST /" + token + "/call/State HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nOrigin: http://attacker.example\r\nContent-Length: 2\r\n\r\n[]",
       403},
      {"bad method name",
       "POST /" + token + "/call/State%2F..%2F HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Length: 2\r\n\r\n[]",
       404},
      {"huge body",
       "POST /" + token + "/call/State HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Length: 99999999\r\n\r\n",
       413},
      {"chunked body",
       "POST /" + token + "/call/State HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  // calls staying empty shows that none of these requests reached the caller, even those naming
  // State.
  for (const Case& c : cases) EXPECT_EQ(request(port, c.raw).status, c.want) << c.name;
  std::lock_guard lock(mu);
  EXPECT_TRUE(calls.empty());
}

// A same-origin Origin is accepted, and the State request has one. The call's JSON is returned as
// application/json. The caller's failure becomes 400 with its message. Calls reach the caller in
// order, with the argument text exactly as posted.
TEST_F(WebShellTest, CallsGoToTheBindingTable) {
  Reply ok = post("/" + token + "/call/State", "[]",
                  "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"disconnected"})");
  EXPECT_NE(ok.head.find("Content-Type: application/json"), std::string::npos);
  // No Origin header here: a request without one is still served.
  Reply failed = post("/" + token + "/call/Import", "[1]");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "Import: argument 1 must be a text");
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"State []", "Import [1]"}));
}

// One event emitted before anyone subscribes must be replayed to a stream that connects later.
// Events emitted after it must follow in order, each framed as "data: " plus {"event":…,"data":…}
// and a blank line.
TEST_F(WebShellTest, EventsStreamInOrderAndTheLastIsReplayed) {
  server->Emit("state", R"({"n":0})");
  int fd = connectTo(port);
  std::string req =
      "GET /" + token + "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string want =
      "data: {\"event\":\"state\",\"data\":{\"n\":0}}\n\n"
      "data: {\"event\":\"state\",\"data\":{\"n\":1}}\n\n"
      "data: {\"event\":\"state\",\"data\":{\"n\":2}}\n\n";
  std::string got;
  char buf[4096];
  // Emitting only after n:0 has arrived makes sure the stream is live. lastEvents keeps one event
  // per name, so an n:2 emitted before subscribing would replace n:0, and the loop would wait for
  // it in vain.
  bool emitted = false;
  while (got.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv fails after the 30-second receive timeout, so a missing event ends the test here
    // instead of hanging it.
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
    if (!emitted && got.find("{\"n\":0}") != std::string::npos) {
      server->Emit("state", R"({"n":1})");
      server->Emit("state", R"({"n":2})");
      emitted = true;
    }
  }
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  ::close(fd);
}

// Small limits, so that a test reaches them quickly.
class WebShellLimitsTest : public WebShellTest {
 protected:
  // Eight connections at once, a half-second deadline for a whole request, and 1 MiB queued per
  // event stream.
  void Tune(Options& o) override {
    o.maxConnections = 8;
    o.requestDeadline = 500ms;
    o.maxQueuedBytes = 1 << 20;
  }
};

// Counts the entries of /proc/self/task, one per thread of this process, so thread growth under
// load can be measured.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Hundreds of connections that never finish their request once crashed the shell (a thread
// each, without end or deadline): now their number is capped and each is ended at the deadline.
TEST_F(WebShellLimitsTest, HalfOpenConnectionsAreCappedAndTimedOut) {
  // 300 connections each send only "GET /" and then nothing, far more than the cap of eight.
  int before = threadCount();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /", 5, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  // Growth is bounded by the eight served connections plus a margin of two, instead of a thread
  // per connection.
  EXPECT_LE(threadCount(), before + 8 + 2);
  // Each one is ended: closed at once past the cap, refused at the deadline otherwise.
  for (int fd : fds) {
    char buf[512];
    ssize_t n;
    // Drains until the server ends the connection. An orderly close reads as 0, while a close that
    // leaves our sent bytes unread can arrive as a reset.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    ::close(fd);
  }
  // And a whole request is served again.
  Reply r;
  // Retries every 50 ms, up to 100 times (about five seconds), since slots free up only as the
  // timed-out connections finish.
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = get("/" + token + "/window");
    if (r.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.status, 200);
}

// A stream whose reader never reads is dropped once its queue passes the limit, instead of
// holding every later event in memory.
TEST_F(WebShellLimitsTest, AReaderThatDoesNotReadIsDropped) {
  // A stream that subscribes and then never reads while the server keeps emitting.
  int fd = connectTo(port);
  std::string req =
      "GET /" + token + "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // The pause lets the subscription register, so the events below are queued for this stream and
  // not merely remembered for replay.
  std::this_thread::sleep_for(100ms);  // subscribed
  // Each event carries 256 KiB of padding; 64 of them make 16 MiB against the 1 MiB limit.
  std::string big = "{\"pad\":\"" + std::string(256 * 1024, 'x') + "\"}";
  for (int i = 0; i < 64; ++i) server->Emit("state", big);  // 16 MiB, far past 1 MiB
  std::size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  // recv returning 0 means the server closed the dropped stream, instead of stalling with the
  // whole backlog.
  EXPECT_EQ(n, 0) << "the stream ends";
  // Fewer bytes than were emitted arrive, showing that the queue was cut rather than delivered in
  // full.
  EXPECT_LT(got, 16u << 20);
  ::close(fd);
  // Dropping the reader leaves the server able to serve other requests.
  EXPECT_EQ(get("/" + token + "/window").status, 200);
}

// ready runs the domReady hook, which sizes the window to 393×700 and shows it. The hook's effect
// is polled through /window for up to 30 s (3000 × 10 ms). Screens() reports the single configured
// screen.
TEST_F(WebShellTest, ReadyAndCloseRunTheHooks) {
  EXPECT_EQ(post("/" + token + "/ready", "").status, 200);
  auto window = [&] { return nlohmann::json::parse(get("/" + token + "/window").body); };
  for (int i = 0; i < 3000 && !window()["visible"].get<bool>(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  nlohmann::json w = window();
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["width"], 393);
  EXPECT_EQ(w["height"], 700);
  auto screens = server->Screens();
  ASSERT_TRUE(screens);
  ASSERT_EQ(screens->size(), 1u);
  EXPECT_EQ((*screens)[0].Height, 810);

  // Kept open: the hook hid the window and the program runs on.
  EXPECT_EQ(post("/" + token + "/close", "").body, R"({"closed":false})");
  EXPECT_EQ(window()["visible"], false);
  EXPECT_EQ(shutdowns.load(), 0);

  keepOpen = false;
  // Now beforeClose allows it: the reply says closed true, Run returns and the shutdown hook runs
  // exactly once.
  EXPECT_EQ(post("/" + token + "/close", "").body, R"({"closed":true})");
  runner.join();
  EXPECT_EQ(shutdowns.load(), 1);
  // An empty thread replaces the joined runner, so TearDown still has a joinable thread.
  runner = std::thread([] {});
}

// Quit goes through beforeClose like the close button: a veto leaves the server answering; once
// allowed, Run returns and shutdown runs once.
TEST_F(WebShellTest, QuitAsksBeforeClose) {
  server->Quit();  // kept open: nothing ends
  EXPECT_EQ(get("/" + token + "/window").status, 200);
  keepOpen = false;
  server->Quit();
  runner.join();
  EXPECT_EQ(shutdowns.load(), 1);
  runner = std::thread([] {});
}

}  // namespace
}  // namespace borvanek::shell::web
