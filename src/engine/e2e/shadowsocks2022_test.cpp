// Shadowsocks 2022 and XChaCha20 end to end: share link -> links::Parse -> the builder -> the
// engine -> the adapter, against xray and sing-box as servers in the server namespace (see
// netns.h). A download by name must match its checksum, and a UDP echo must come back; a wrong
// key must fail without a hang and without the key reaching the log.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/sha256.h"
#include "base/text.h"
#include "engine/e2e/netns.h"
#include "engine/engine.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "model/model.h"

namespace borvanek::engine {
namespace {

using namespace e2e;

// Shared by every test of the suite: created in SetUpTestSuite and null when the namespaces could
// not be set up, in which case skipReason says why.
Namespaces* env = nullptr;
std::string skipReason;

struct Server {
  const char* peer;  // "xray" or "sing-box"
  int port;
  const char* method;
  const char* key;   // the server's key (xray: with "user" below as the client's)
  const char* user;  // a user key behind an identity key, or ""
};

// xray listens on 12001-12004 and sing-box on 12101-12102; the download test walks these rows in
// order with one engine per row, and WrongKeyFailsWithoutAHang uses only the first.
const Server kServers[] = {
    {"xray", 12001, "2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", ""},
    {"xray", 12002, "2022-blake3-chacha20-poly1305",
     "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", ""},
    {"xray", 12003, "2022-blake3-aes-256-gcm", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
     "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="},
    {"xray", 12004, "xchacha20-ietf-poly1305", "xchacha-secret", ""},
    {"sing-box", 12101, "2022-blake3-aes-256-gcm",
     "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", ""},
    {"sing-box", 12102, "2022-blake3-chacha20-poly1305",
     "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", ""},
};

std::string peerBinary(const std::string& name) {
  auto r = sh("bash " + SourceDir() + "/scripts/peers --path " + name);
  // A nonzero exit from scripts/peers means the binary is unavailable; trailing newlines and
  // spaces are trimmed from the printed path.
  std::string out = r.rc == 0 ? r.out : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void startServers(std::string& missing) {
  // Each peer gets one process whose configuration holds all of its rows as inbounds; a peer that
  // is not built is only noted in missing, so its rows later fail quoting that text.
  for (std::string peer : {"xray", "sing-box"}) {
    auto bin = peerBinary(peer);
    if (bin.empty()) {
      missing += peer + " is not built (scripts/peers); ";
      continue;
    }
    nlohmann::json inbounds = nlohmann::json::array();
    for (const auto& s : kServers) {
      if (peer != s.peer) continue;
      if (peer == "xray") {
        nlohmann::json settings = {
            {"method", s.method}, {"password", s.key}, {"network", "tcp,udp"}};
        // With a user key the row's key stands in front of a user entry, and the link's password
        // carries both as key:user.
        if (*s.user) settings["clients"] = {{{"password", s.user}, {"email", "u@test"}}};
        inbounds.push_back({{"listen", "10.200.1.2"},
                            {"port", s.port},
                            {"protocol", "shadowsocks"},
                            {"settings", settings}});
      } else {
        inbounds.push_back({{"type", "shadowsocks"},
                            {"listen", "10.200.1.2"},
                            {"listen_port", s.port},
                            {"method", s.method},
                            {"password", s.key}});
      }
    }
    nlohmann::json doc;
    if (peer == "xray")
      doc = {{"log", {{"loglevel", "warning"}}},
             {"inbounds", inbounds},
             {"outbounds", {{{"protocol", "freedom"}}}}};
    else
      doc = {{"log", {{"level", "warn"}}},
             {"inbounds", inbounds},
             {"outbounds", {{{"type", "direct"}}}}};
    std::string file = env->dir + "/" + peer + "-ss.json";
    std::ofstream(file) << doc.dump(2);
    // The process is named "<peer>-ss" and reads <peer>-ss.json from the namespace directory.
    env->Spawn(peer + "-ss", bin + " run -c " + file);
  }
}

class Shadowsocks2022E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Namespaces;
    // A failed setup is torn down and env set to null, so each test's SetUp skips with skipReason
    // instead of using it.
    if (!env->Setup(skipReason)) {
      env->Teardown();
      delete env;
      env = nullptr;
      return;
    }
    // Servers that cannot start do not skip the suite; the reason is kept in missing_ for the
    // tests' failure messages.
    startServers(missing_);
  }
  static void TearDownTestSuite() {
    if (env) env->Teardown();
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env) GTEST_SKIP() << skipReason;
  }
  void TearDown() override {
    // Closes an engine still running when a test ends early, such as after a failed assertion
    // inside the loop.
    if (instance_) {
      EXPECT_TRUE(instance_->Close());
      instance_.reset();
    }
  }

  // The 2022 methods in the plain form their links use (the key percent-encoded: "+", "/"
  // and "=" are in it), the others in the Base64 form.
  static std::string link(const Server& s, const std::string& password) {
    std::string method = s.method, userinfo;
    // 2022 methods keep the key readable but percent-encode every byte outside letters, digits,
    // '-', '.' and '_': "+" becomes "%2B", "/" becomes "%2F" and a trailing "==" becomes "%3D%3D".
    if (method.starts_with("2022-")) {
      userinfo = method + ":";
      for (unsigned char c : password) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
          userinfo += static_cast<char>(c);
        } else {
          char b[4];
          // "%%%02X" writes '%' and two uppercase hex digits; the 4-byte buffer fits them and the
          // terminator.
          std::snprintf(b, sizeof b, "%%%02X", c);
          userinfo += b;
        }
      }
    } else {
      userinfo = base::EncodeBase64(method + ":" + password);
    }
    // The fragment names the node after its peer and port, for example "xray-12001".
    return "ss://" + userinfo + "@10.200.1.2:" + std::to_string(s.port) + "#" + s.peer + "-" +
           std::to_string(s.port);
  }

  base::Status Start(const std::string& shareLink) {
    auto node = links::Parse(shareLink);
    if (!node) return base::Fail("parse: " + node.error().message);
    auto options = model::DefaultOptions();
    options.LogLevel = "info";
    auto text =
        engineconf::JSON({*node}, options, engineconf::WindowsTun(env->dir + "/engine.log"));
    if (!text) return base::Fail("build: " + text.error().message);
    auto doc = nlohmann::json::parse(*text);
    doc["dns"]["servers"] = {"10.200.1.2"};
    auto cfg = Load(doc.dump());
    if (!cfg) return base::Fail("load: " + cfg.error().message);
    auto inst = Create(std::move(*cfg));
    if (!inst) return base::Fail("create: " + inst.error().message);
    instance_ = std::move(*inst);
    auto st = instance_->Start();
    // A failed start drops the instance so TearDown does not try to close it.
    if (!st) instance_.reset();
    return st;
  }

  static inline std::string missing_;
  std::unique_ptr<Instance> instance_;
};

TEST_F(Shadowsocks2022E2E, DownloadAndUdpThroughEachServer) {
  const size_t size = 3000000;
  // The expected download is 3,000,000 'x' bytes; its SHA-256 in lowercase hex is 64 characters,
  // compared with the first 64 characters sha256sum prints.
  auto digest = base::SHA256(std::string(size, 'x'));
  std::string want =
      base::HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  for (const auto& s : kServers) {
    SCOPED_TRACE(std::string(s.peer) + " " + s.method);
    // One immediate check, then up to ten seconds of polling; a row still not served records a
    // failure quoting missing_ and moves on rather than aborting the test.
    if (!env->Listening("10.200.1.2:" + std::to_string(s.port)) &&
        !eventually([&] { return env->Listening("10.200.1.2:" + std::to_string(s.port)); },
                    std::chrono::seconds(10))) {
      ADD_FAILURE() << s.peer << " is not serving: " << missing_;
      continue;
    }
    // With a user key the link password is "<server key>:<user key>"; otherwise it is the server
    // key alone.
    std::string password = *s.user ? std::string(s.key) + ":" + s.user : s.key;
    auto st = Start(link(s, password));
    ASSERT_TRUE(st) << st.error().message;
    auto sum = env->InClient("sh -c 'curl -sS --max-time 20 http://web.test/big/" +
                             std::to_string(size) + " | sha256sum'");
    EXPECT_EQ(sum.out.substr(0, 64), want) << sum.out;
    EXPECT_EQ(env->Udp(kWeb, 5353).out, "echo ping\n");
    // One engine runs at a time: it is closed and dropped before the next row starts its own.
    ASSERT_TRUE(instance_->Close());
    instance_.reset();
  }
  std::ifstream log(env->dir + "/engine.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // No server key from the table may appear anywhere in the log written across all rows.
  for (const auto& s : kServers) EXPECT_EQ(text.find(s.key), std::string::npos) << s.key;
}

TEST_F(Shadowsocks2022E2E, WrongKeyFailsWithoutAHang) {
  // Skips rather than fails when the first row is not being served.
  const auto& s = kServers[0];
  if (!eventually([&] { return env->Listening("10.200.1.2:" + std::to_string(s.port)); },
                  std::chrono::seconds(10)))
    GTEST_SKIP() << missing_;
  // The start's check of the server fails (a start used to report success and then carry
  // nothing), within the check's time.
  auto start = std::chrono::steady_clock::now();
  // A key other than the row's, so the server has to reject what the engine sends.
  auto st = Start(link(s, "MDEyMzQ1Njc4OWFiY2RlZg=="));
  ASSERT_FALSE(st) << "a start with a wrong key reported success";
  // The bound is the start check's own timeout plus two seconds for the rest of Start.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCheckTimeout + std::chrono::seconds(2));
}

}  // namespace
}  // namespace borvanek::engine
