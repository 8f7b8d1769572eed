// borvanek-cli subscription and fetch, run as a user would run them, against the loopback
// test server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "subscription/testserver/helpers.h"

namespace borvanek::testserver {
namespace {

const std::string kKey = "Ab0123456789cdEF-_xyz";
// Two links and one line that is not a link: every run below expects two nodes and that third
// line, as it stood, in the rejected list.
const std::string kBody = "vless://id@a.example:443#A\ntrojan://pw@b.example:443#B\nnot a link\n";

struct Outcome {
  int rc;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wraps the argument in single quotes for the shell; each quote inside becomes '\'' (close,
// escaped quote, reopen), so it's turns into 'it'\''s' and reaches the program as one unchanged
// argument.
std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the program through the shell with standard input, output and error all redirected to files
// in a fresh temporary directory, reads both outputs back and deletes the directory.
Outcome Cli(const std::vector<std::string>& args, const std::string& stdinText = "") {
  char dir[] = "/tmp/borvanek-cli-XXXXXX";
  // EXPECT and not ASSERT: an ASSERT returns void and cannot stand in a function that returns an
  // Outcome.
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  std::ofstream(d + "/in") << stdinText;
  std::string command = BORVANEK_CLI;
  for (const std::string& a : args) command += " " + Quote(a);
  command += " <" + d + "/in >" + d + "/out 2>" + d + "/err";
  int status = std::system(command.c_str());
  // The exit code is read only for a normal exit; a process ended by a signal gives -1.
  Outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(d + "/out"), Slurp(d + "/err")};
  std::system(("rm -rf " + d).c_str());
  return r;
}

TEST(Cli, SubscriptionFromFileAndStandardInput) {
  char path[] = "/tmp/borvanek-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The file holds the Base64 form of the body while standard input, named by "-", gets it plain;
  // both runs must give the same nodes and the same rejected line.
  std::ofstream(path) << base::EncodeBase64(kBody);
  for (const auto& [args, input] :
       {std::pair{std::vector<std::string>{"subscription", path}, std::string()},
        std::pair{std::vector<std::string>{"subscription", "-"}, kBody}}) {
    Outcome r = Cli(args, input);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["nodes"].size(), 2u);
    EXPECT_EQ(j["nodes"][1]["name"], "B");
    EXPECT_EQ(j["rejected"], nlohmann::json::array({"not a link"}));
  }
  std::remove(path);
  // An unreadable file fails with 1; a missing argument is a usage error with 2.
  EXPECT_EQ(Cli({"subscription", "/nonexistent/body"}).rc, 1);
  EXPECT_EQ(Cli({"subscription"}).rc, 2);
}

TEST(Cli, Fetch) {
  auto first = Start(Mode::kHTTP2);
  auto second = Start(Mode::kHTTP1);
  const std::string ca = TestPKI().caFile;
  Response ok;
  ok.body = kBody;
  ok.headers = {{"profile-title", "План"}, {"profile-update-interval", "12"}};
  second->Handle("/list", ok);
  first->Handle("/sub/" + kKey, ok);

  Outcome key = Cli({"fetch", kKey, "--ca", ca, "--key-server", first->URL("/sub/"), "--key-server",
                     second->URL("/sub/")});
  ASSERT_EQ(key.rc, 0) << key.err;
  auto j = nlohmann::json::parse(key.out);
  EXPECT_EQ(j["nodes"].size(), 2u);
  EXPECT_EQ(j["info"], nlohmann::json::parse(R"({"title": "План", "updateIntervalHours": 12})"));

  Outcome link = Cli({"fetch", second->URL("/list"), "--ca", ca});
  ASSERT_EQ(link.rc, 0) << link.err;

  Response missing;
  missing.status = 404;
  first->Handle("/sub/" + kKey, missing);
  // Spaces around the key are trimmed; a 404 from the first key server is final, so the second is
  // never asked.
  Outcome notFound = Cli({"fetch", "  " + kKey + " ", "--ca", ca, "--key-server",
                          first->URL("/sub/"), "--key-server", second->URL("/sub/")});
  EXPECT_EQ(notFound.rc, 1);
  EXPECT_EQ(notFound.out, "");
  EXPECT_EQ(notFound.err,
            "error: Такой ключ не найден. Скопируйте его ещё раз в боте: «🔑 Моя подписка».\n");
  EXPECT_EQ(second->Attempts("/sub/" + kKey), 0);

  // Without --ca the system's roots decide, and they do not know the test CA.
  Outcome untrusted = Cli({"fetch", second->URL("/list")});
  EXPECT_EQ(untrusted.rc, 1);
  EXPECT_EQ(untrusted.err, "error: Сервер подписки не ответил. Попробуйте ещё раз через минуту.\n");

  // A scheme other than http or https is invalid input and exits with 1, the same code as a
  // network failure; only a missing argument gives 2.
  Outcome invalid = Cli({"fetch", "ftp://example.org/x"});
  EXPECT_EQ(invalid.rc, 1);
  EXPECT_EQ(invalid.err, "error: Ссылка на подписку некорректна.\n");
  EXPECT_EQ(Cli({"fetch"}).rc, 2);
}

}  // namespace
}  // namespace borvanek::testserver
