// borvanek-cli connect CONFIG_FILE: runs the engine from a configuration document exactly as the
// program's connect does (the data files written to the per-user folder's "assets", the same
// start and the same error texts), prints "started" once traffic flows and runs until SIGINT
// or SIGTERM. A provider or user can check a server without the window this way, and the
// end-to-end checks drive the engine through it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "cli/commands.h"
#include "store/store.h"
#include "tunnel/tunnel.h"

namespace borvanek::cli {

int Connect(const Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: borvanek-cli connect CONFIG_FILE\n");
    return 2;
  }
  std::ifstream in(base::PathFromUTF8(args[0]), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", args[0].c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();

#ifndef _WIN32
  // The signals are taken here, by sigwait, and never by the engine's threads (which inherit
  // this mask).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
#else
  static std::atomic<bool> stopping{false};
  std::signal(SIGINT, [](int) { stopping = true; });
  std::signal(SIGTERM, [](int) { stopping = true; });
#endif

  auto started = tunnel::PrepareAssets(store::Dir() / "assets");
  if (started) started = tunnel::Start(text.str());
  if (!started) {
    std::fprintf(stderr, "error: %s\n", started.error().message.c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
#ifndef _WIN32
  int sig = 0;
  sigwait(&stop, &sig);
#else
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(200));
#endif
  if (auto st = tunnel::Stop(); !st) {
    std::fprintf(stderr, "error: %s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace borvanek::cli
