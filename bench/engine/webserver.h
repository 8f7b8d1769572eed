// A fast static web server for the download rows: nginx in the server namespace, on the web
// address (HTTP :8080 with sendfile, HTTPS :8444 with TLS 1.3 only), serving a file of the
// row's size (/big) and a small page (/small, 1 KiB). The test network's Python peer costs
// about a quarter of the two cores on a large HTTPS download, so on it a row measures the
// machine more than the client; nginx takes a small share. Its configuration and the files
// live in the run's temporary folder; the files are sparse, so they take no disk, and are read
// into the page cache before the rows start.
#pragma once

#include <fstream>
#include <string>

#include "engine/e2e/netns.h"

namespace borvanek::engine {

inline constexpr int kStaticHttpPort = 8080, kStaticHttpsPort = 8444;

// The URL of a served file ("big" or "small") for "http" or "https".
inline std::string StaticURL(const std::string& scheme, const std::string& file = "big") {
  return scheme + "://" + e2e::kWeb + ":" +
         std::to_string(scheme == "https" ? kStaticHttpsPort : kStaticHttpPort) + "/" + file;
}

// Starts nginx serving a file of `bytes` at StaticURL(); false with the reason in why when
// nginx is missing or does not come up.
inline bool StartStaticWeb(e2e::Namespaces& n, long long bytes, std::string& why) {
  if (e2e::sh("command -v nginx").rc != 0) {
    why = "nginx is not installed (scripts/setup installs it)";
    return false;
  }
  const std::string root = n.dir + "/www", tmp = n.dir + "/nginx-tmp";
  // The large file is read once here: the first read of a hole fills a fresh page for each 4 KiB
  // (about three seconds of the server's CPU for 1 GiB on this kind of machine, against a tenth
  // of one from the page cache), which would otherwise fall on whichever row happened to run
  // first.
  auto made = e2e::sh("mkdir -p " + root + " " + tmp + " && truncate -s " + std::to_string(bytes) +
                      " " + root + "/big && truncate -s 1024 " + root + "/small && cat " + root +
                      "/big > /dev/null");
  if (made.rc != 0) {
    why = "the served file: " + made.out;
    return false;
  }
  const std::string web = e2e::kWeb;
  std::ofstream(n.dir + "/nginx.conf")
      << "daemon off;\n"
         "user root;\n"
         "worker_processes 1;\n"
         "pid "
      << n.dir << "/nginx.pid;\n"
      << "error_log " << n.dir << "/nginx-error.log warn;\n"
      << "events { worker_connections 64; }\n"
         "http {\n"
         "  access_log off;\n"
         "  default_type application/octet-stream;\n"
         "  sendfile on;\n"
         "  tcp_nopush on;\n"
      << "  client_body_temp_path " << tmp << "/body;\n"
      << "  proxy_temp_path " << tmp << "/proxy;\n"
      << "  fastcgi_temp_path " << tmp << "/fastcgi;\n"
      << "  uwsgi_temp_path " << tmp << "/uwsgi;\n"
      << "  scgi_temp_path " << tmp << "/scgi;\n"
      << "  server {\n"
      << "    listen " << web << ":" << kStaticHttpPort << ";\n"
      << "    listen " << web << ":" << kStaticHttpsPort << " ssl;\n"
      << "    ssl_protocols TLSv1.3;\n"
      << "    ssl_certificate " << n.dir << "/cert.pem;\n"
      << "    ssl_certificate_key " << n.dir << "/key.pem;\n"
      << "    root " << root << ";\n"
      << "  }\n"
         "}\n";
  n.Spawn("nginx",
          "nginx -e " + n.dir + "/nginx-error.log -p " + n.dir + " -c " + n.dir + "/nginx.conf");
  bool up = e2e::eventually(
      [&] {
        return n.Listening(web + ":" + std::to_string(kStaticHttpPort)) &&
               n.Listening(web + ":" + std::to_string(kStaticHttpsPort));
      },
      std::chrono::seconds(10));
  if (!up) {
    std::ifstream log(n.dir + "/nginx.log");
    why = "nginx did not start: " +
          std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  }
  return up;
}

}  // namespace borvanek::engine
