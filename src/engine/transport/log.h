// The engine's log: one file, lines at or above the configured level. Nothing that reaches it
// may carry a credential; callers log tags, protocols and addresses only.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace borvanek::engine::transport {

class Log {
 public:
  enum class Level { kDebug, kInfo, kWarning, kError, kNone };

  Log() = default;  // discards everything
  Log(FILE* file, Level level) : file_(file), level_(level) {}
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens (appending) the file at path; an empty path or the level kNone logs nothing.
  static std::string Open(Log& log, const std::string& path, Level level);

  bool Enabled(Level l) const { return file_ && l >= level_ && level_ != Level::kNone; }
  void Write(Level l, std::string_view text);

  void Debug(std::string_view t) { Write(Level::kDebug, t); }
  void Info(std::string_view t) { Write(Level::kInfo, t); }
  void Warning(std::string_view t) { Write(Level::kWarning, t); }
  void Error(std::string_view t) { Write(Level::kError, t); }

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
  Level level_ = Level::kNone;
};

}  // namespace borvanek::engine::transport
