// A running connection's live figures, answer times of the servers, and the diagnostics text.
#include <algorithm>
#include <deque>
#include <fstream>

#include "app/app.h"
#include "engineconf/engineconf.h"

namespace borvanek::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Figures are sent at most this often, and only while the window can be seen.
constexpr auto kTick = std::chrono::seconds(1);
// Speeds are averaged over this many ticks.
constexpr std::size_t kSpeedWindow = 3;
// The server counts as silent after this long without an answered exchange through it and a
// check that failed as well. Long enough that a page which takes its time, or a quiet moment,
// never raises the warning (a check answers then); short enough that the user learns it before
// giving up on the connection. While silent, the check repeats at the same interval.
constexpr milliseconds kSilence = std::chrono::seconds(20);

// The engine log's last lines for support: at most this many bytes from its end.
constexpr std::streamoff kLogTail = 8 * 1024;

std::string logTail(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(журнала нет)\n";
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  std::streamoff from = std::max<std::streamoff>(0, size - kLogTail);
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (from > 0) {
    // Start at a whole line.
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  // The engine writes its log in text mode: on Windows its lines end in CR LF. The report's own
  // lines end in LF alone, and so do the log's in it.
  std::erase(text, '\r');
  if (text.empty()) return "(журнал пуст)\n";
  if (text.back() != '\n') text += '\n';
  return text;
}

void redact(std::string& text, const std::string& secret) {
  if (secret.size() < 4) return;  // too short to tell from ordinary text
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

}  // namespace

void App::SetVisible(bool flag) {
  std::lock_guard lock(mu);
  visible = flag;
}

void App::startLive(std::uint64_t generation, std::map<std::string, std::string> tags) {
  liveTask = std::jthread([this, generation, tags = std::move(tags)](std::stop_token stop) {
    std::deque<std::pair<steady_clock::time_point, Tunnel::Figures>> samples;
    const milliseconds silence = deps.silence > milliseconds(0) ? deps.silence : kSilence;
    auto lastCheck = steady_clock::now();
    bool stalled = false;
    std::mutex sleepMu;
    std::condition_variable_any sleeper;
    for (;;) {
      {
        std::unique_lock lock(sleepMu);
        if (sleeper.wait_for(lock, stop, kTick, [] { return false; }) || stop.stop_requested())
          return;
      }
      {
        std::lock_guard lock(mu);
        if (liveGeneration != generation) return;
      }
      // The engine is asked without `mu`: its counters are atomics, and a check may take a few
      // seconds.
      Tunnel::Figures f = deps.tunnel->Counters();
      auto now = steady_clock::now();
      samples.emplace_back(now, f);
      while (samples.size() > kSpeedWindow + 1) samples.pop_front();
      std::int64_t up = 0, down = 0;
      if (samples.size() >= 2) {
        const auto& [t0, first] = samples.front();
        double seconds = std::chrono::duration<double>(now - t0).count();
        if (seconds > 0) {
          up = static_cast<std::int64_t>(static_cast<double>(f.up - first.up) / seconds);
          down = static_cast<std::int64_t>(static_cast<double>(f.down - first.down) / seconds);
        }
      }
      bool quiet = f.idle < milliseconds(0) || f.idle >= silence;
      if (!quiet) {
        stalled = false;
      } else if (now - lastCheck >= silence) {
        lastCheck = now;
        stalled = !deps.tunnel->Check();
      }
      std::string autoNode;
      if (auto it = tags.find(f.outbound); it != tags.end()) autoNode = it->second;
      bool show;
      {
        std::lock_guard lock(mu);
        if (liveGeneration != generation) return;
        live.counted = f.counted;
        live.bytesUp = f.up;
        live.bytesDown = f.down;
        live.speedUp = std::max<std::int64_t>(0, up);
        live.speedDown = std::max<std::int64_t>(0, down);
        live.stalled = stalled;
        live.autoNode = std::move(autoNode);
        show = visible;
      }
      if (show) emit();
    }
  });
}

void App::MeasureLatency() {
  std::vector<model::ProxyNode> nodes;
  model::Options options;
  {
    std::lock_guard lock(mu);
    if (measuring) return;
    for (const model::ProxyNode& n : state.Nodes)
      if (n.Proto != model::kHysteria2) nodes.push_back(n);
    if (nodes.empty()) return;
    measuring = true;
    options = state.Options;
  }
  emit();
  Spawn([this, nodes = std::move(nodes), options](std::stop_token) {
    // One configuration per server, built as a connection to it alone would be: the same
    // transport and security along the same path.
    std::vector<std::string> configurations;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto text = engineconf::JSON({nodes[i]}, options, engineconf::WindowsTun(""));
      if (!text) continue;
      configurations.push_back(std::move(*text));
      which.push_back(i);
    }
    auto times = deps.tunnel->Measure(configurations);
    {
      std::lock_guard lock(mu);
      measuring = false;
      // A server whose configuration cannot be built never answers; a tunnel that cannot
      // measure leaves every row as it was.
      if (!times.empty())
        for (const model::ProxyNode& n : nodes) latencies[n.ID] = std::nullopt;
      for (std::size_t k = 0; k < which.size() && k < times.size(); ++k) {
        if (times[k]) latencies[nodes[which[k]].ID] = times[k]->count();
      }
    }
    emit();
  });
}

std::string App::Diagnostics() {
  std::string statusText, error;
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu);
    statusText = std::string(label(status));
    error = errorText;
    secrets.push_back(state.SubscriptionURL);
    // The key inside the subscription address, and any long piece of its path or query.
    std::string piece;
    for (char c : state.SubscriptionURL + "/") {
      if (c == '/' || c == '?' || c == '=' || c == '&' || c == '#') {
        if (piece.size() >= 12) secrets.push_back(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
    for (const model::ProxyNode& n : state.Nodes) secrets.push_back(n.Credential);
  }
  std::string text = "Борванек " + std::string(kVersion) + "\n";
  text += "Состояние: " + statusText + "\n";
  text += "Последняя ошибка: " + (error.empty() ? std::string("нет") : error) + "\n\n";
  text += "Журнал подключения (конец engine.log):\n" + logTail(logPath());
  // The engine never writes a credential to its log; the subscription address and the servers'
  // keys are taken out all the same, in case an error text carried one.
  for (const std::string& s : secrets) redact(text, s);
  return text;
}

}  // namespace borvanek::app
