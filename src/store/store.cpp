#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "model/json.h"
#include "store/internal.h"

#ifdef _WIN32
#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace borvanek::store {
namespace fs = std::filesystem;

namespace {

// A failed file operation: the system's error code and the file it concerns.
struct IOError {
  int code = 0;  // errno, or GetLastError() on Windows
  fs::path path;
};

#ifdef _WIN32

std::string reason(int code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return "нет доступа";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "нет места на диске";
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return "папка не найдена";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "файл занят другой программой";
    case ERROR_WRITE_PROTECT:
      return "диск защищён от записи";
    default:
      return "системная ошибка " + std::to_string(code);
  }
}

#else

std::string reason(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return "нет доступа";
    case ENOSPC:
      return "нет места на диске";
    case EDQUOT:
      return "превышена дисковая квота";
    case EROFS:
      return "диск доступен только для чтения";
    case ENOENT:
    case ENOTDIR:
      return "папка не найдена";
    case EISDIR:
      return "на месте файла находится папка";
    case EIO:
      return "ошибка ввода-вывода";
    default:
      return std::string("системная ошибка: ") + std::strerror(code);
  }
}

#endif

std::unexpected<base::Error> fail(const IOError& e) {
  std::u8string path = e.path.u8string();
  return base::Fail(reason(e.code) + " (" + std::string(path.begin(), path.end()) + ")");
}

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

#ifdef _WIN32

std::optional<fs::path> systemConfigRoot() {
  PWSTR raw = nullptr;
  std::optional<fs::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw)) && raw &&
      raw[0] != L'\0') {
    out = fs::path(raw);
  }
  CoTaskMemFree(raw);
  return out;
}

void mkdirAll(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

// The whole file, or the error; a missing file reports ERROR_FILE_NOT_FOUND.
std::expected<std::string, IOError> readFile(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(IOError{int(GetLastError()), path});
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      IOError e{int(GetLastError()), path};
      CloseHandle(h);
      return std::unexpected(e);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

bool isMissing(const IOError& e) {
  return e.code == ERROR_FILE_NOT_FOUND || e.code == ERROR_PATH_NOT_FOUND;
}

// Writes the bytes to path + ".tmp", flushes them to the disk and moves the file over path;
// the move is written through before it returns.
std::expected<void, IOError> writeAtomically(const fs::path& path, std::string_view bytes) {
  fs::path tmp = withSuffix(path, kTempSuffix);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(IOError{int(GetLastError()), tmp});
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) {
      IOError e{int(GetLastError()), tmp};
      CloseHandle(h);
      DeleteFileW(tmp.c_str());
      return std::unexpected(e);
    }
    done += wrote;
  }
  if (!FlushFileBuffers(h)) {
    IOError e{int(GetLastError()), tmp};
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return std::unexpected(e);
  }
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(IOError{int(GetLastError()), path});
  return {};
}

bool linkFile(const fs::path& from, const fs::path& to) {
  return CreateHardLinkW(to.c_str(), from.c_str(), nullptr) != 0;
}

#else

std::optional<fs::path> systemConfigRoot() {
  // Relative paths in the XDG variables are invalid and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return fs::path(home) / ".config";
  return std::nullopt;
}

// Creates the folder and its missing parents with mode 0755 (less the umask).
void mkdirAll(const fs::path& dir) {
  fs::path sofar;
  for (const fs::path& part : dir) {
    sofar /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

std::expected<std::string, IOError> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IOError{errno, path});
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      IOError e{errno, path};
      ::close(fd);
      return std::unexpected(e);
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

bool isMissing(const IOError& e) { return e.code == ENOENT; }

// Makes a completed rename in the folder durable. Some file systems cannot flush a folder
// (EINVAL); the rename itself has happened, so that is not an error.
std::expected<void, IOError> syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IOError{errno, dir});
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(IOError{err, dir});
  return {};
}

// Writes the bytes to a fresh path + ".tmp" (mode 0600), flushes them to the disk, renames the
// file over path and flushes the folder, so that after a crash at any moment path holds either
// its old bytes or all of the new ones.
std::expected<void, IOError> writeAtomically(const fs::path& path, std::string_view bytes) {
  fs::path tmp = withSuffix(path, kTempSuffix);
  // A fresh file, so that a stale temporary file's mode or links never carry over.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IOError{errno, tmp});
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(IOError{err, tmp});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return abandon(errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IOError{err, tmp});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(IOError{errno, path});
  return syncDir(path.parent_path());
}

bool linkFile(const fs::path& from, const fs::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0;
}

#endif

// Keeps the current state file as "state.json.broken" before a save can replace it. A hard
// link keeps the very bytes (even of a file this process cannot read) without copying; where
// links are not possible, the bytes read are written as a copy. The newest broken file wins.
void keepBroken(const fs::path& path, const std::string* bytes) {
  fs::path broken = withSuffix(path, kBrokenSuffix);
  fs::path tmp = withSuffix(broken, kTempSuffix);
  std::error_code ec;
  fs::remove(tmp, ec);
  if (linkFile(path, tmp)) {
    fs::rename(tmp, broken, ec);
    // A rename between two links of one file does nothing; drop the extra link then.
    fs::remove(tmp, ec);
    return;
  }
  if (bytes) (void)writeAtomically(broken, *bytes);
}

}  // namespace

std::optional<fs::path> configRoot() { return systemConfigRoot(); }

fs::path statePath(const fs::path& dir) { return dir / kStateFile; }

base::Result<model::AppState> decode(std::string_view text) {
  model::AppState state = model::NewAppState();
  if (auto s = model::ReadJSON(text, state); !s) return std::unexpected(s.error());
  return state;
}

base::Result<std::string> encode(const model::AppState& state) {
  try {
    return model::Indented(model::ToJSON(state));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

fs::path Dir(const fs::path& root) {
  fs::path dir = root / kFolderName;
  mkdirAll(dir);
  return dir;
}

fs::path Dir() {
  if (auto root = configRoot()) return Dir(*root);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
#ifndef _WIN32
  if (ec || tmp.empty()) tmp = "/tmp";
#endif
  return Dir(tmp);
}

model::AppState Load(const fs::path& dir) {
  fs::path path = statePath(dir);
  auto bytes = readFile(path);
  if (!bytes) {
    if (!isMissing(bytes.error())) keepBroken(path, nullptr);
    return model::NewAppState();
  }
  auto state = decode(*bytes);
  if (!state) {
    // An empty file holds nothing worth keeping.
    if (!bytes->empty()) keepBroken(path, &*bytes);
    return model::NewAppState();
  }
  return std::move(*state);
}

model::AppState Load() { return Load(Dir()); }

base::Status Save(const model::AppState& state, const fs::path& dir) {
  auto text = encode(state);
  if (!text) return std::unexpected(text.error());
  if (auto w = writeAtomically(statePath(dir), *text); !w) return fail(w.error());
  return {};
}

base::Status Save(const model::AppState& state) { return Save(state, Dir()); }

}  // namespace borvanek::store
