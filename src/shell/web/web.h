// The loopback web shell: a small HTTP server on 127.0.0.1 that serves the built-in page to a
// browser and bridges it to the application, so that a real browser can drive the real App in
// end-to-end tests. It is a development and test tool, not a way into the program: it listens
// on the loopback interface only, answers only under a random token made at start, and refuses
// requests whose Host or Origin is not its own.
//
//   GET  /TOKEN/                 the page, its index.html with the bridge script in its head
//   GET  /TOKEN/<file>           the page's files
//   POST /TOKEN/call/<Method>    a bound method: JSON argument array in, JSON result out
//   GET  /TOKEN/events           server-sent events: {"event": "state", "data": View}
//   POST /TOKEN/ready            the page has loaded (the domReady hook)
//   POST /TOKEN/close            the window's close button (asks beforeClose)
//   GET  /TOKEN/window           what the application asked of the window, as JSON
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "shell/web/page.h"

namespace borvanek::shell::web {

struct Options {
  std::vector<std::string> methods;  // the bound methods' names
  Caller call;
  Hooks hooks;
  int port = 0;             // 0: any free port
  int screenHeight = 1080;  // the one screen the window is on

  // Limits against a client that opens without end or never reads: connections served at
  // once (more are closed at once), the time a request may take to arrive whole, and the bytes
  // of events queued for one stream (a reader past it is dropped; it reconnects and gets the
  // latest view).
  std::size_t maxConnections = 32;
  std::chrono::milliseconds requestDeadline{10000};
  std::size_t maxQueuedBytes = 32u << 20;
};

class Server : public Shell {
 public:
  explicit Server(Options options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening; the page's address is URL() from then on.
  base::Status Listen();
  std::string URL() const;  // "http://127.0.0.1:PORT/TOKEN/"

  // Runs the startup hook, then serves until the application quits (beforeClose let the
  // window close); runs the shutdown hook before it returns.
  void Run();

  // Shell.
  void Emit(std::string_view event, std::string_view json) override;
  void OpenURL(std::string_view url) override;
  void Show() override;
  void Hide() override;
  void Unminimise() override;
  void SetAlwaysOnTop(bool on) override;
  void SetSize(int width, int height) override;
  void Center() override;
  base::Result<std::vector<Screen>> Screens() override;
  void Quit() override;

  struct Connection;

 private:
  void acceptLoop();
  void serve(int fd);
  void respond(int fd);
  void respond(Connection& c);
  bool close();  // the close path: true when the window closed and the program ends
  std::string windowJSON();

  Options options;
  std::string token;
  int listenFd = -1;
  int port = 0;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool quitAsked = false;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::vector<int> openFds;
  // Event streams: each subscriber's queue of encoded events.
  struct Subscriber {
    int fd = -1;
    std::vector<std::string> queue;
    std::size_t queuedBytes = 0;
    bool closed = false;
  };
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::map<std::string, std::string> lastEvents;  // replayed to a stream that connects later

  // The window as the application left it.
  bool visible = false, onTop = false;
  int width = 0, height = 0, centred = 0, unminimised = 0;
  std::vector<std::string> opened;
  std::mutex closeMu;  // one close at a time
};

}  // namespace borvanek::shell::web
