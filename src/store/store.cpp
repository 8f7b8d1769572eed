#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "base/file.h"
#include "model/json.h"
#include "store/internal.h"

#ifdef _WIN32
// windows.h first: the others need its definitions.
#include <windows.h>
// After windows.h.
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace borvanek::store {
namespace fs = std::filesystem;

namespace {

std::unexpected<base::Error> fail(const base::FileError& e) { return base::Fail(e.Message()); }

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

bool linkFile(const fs::path& from, const fs::path& to) {
  return CreateHardLinkW(to.c_str(), from.c_str(), nullptr) != 0;
}

// The per-user folders of Windows carry the user's own access list.
std::optional<std::string> refused(const fs::path&) { return std::nullopt; }

#else

std::optional<fs::path> systemConfigRoot() {
  // Relative paths in the XDG variables are invalid and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return fs::path(home) / ".config";
  return std::nullopt;
}

// Creates the folder and its missing parents with mode 0700: the state names the user's servers
// and keys, the engine log every destination. A folder of ours left open to others by an
// older version is closed.
void mkdirAll(const fs::path& dir) {
  fs::path sofar;
  for (const fs::path& part : dir) {
    sofar /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), 0700);
  }
}

// Why the folder may not hold the user's files: a link, not a folder, another user's, or open
// to writing by others (who could swap the files). Nothing when it is fine or missing.
std::optional<std::string> refused(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return "на месте папки находится не папка";
  if (st.st_uid != ::geteuid()) return "папка принадлежит другому пользователю";
  if ((st.st_mode & 022) != 0) return "папка открыта для записи другим пользователям";
  return std::nullopt;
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
  if (bytes) (void)base::WriteFileAtomically(broken, *bytes);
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
  // Another user's folder: nothing in it is the user's state, and nothing is kept aside there.
  if (refused(dir)) return model::NewAppState();
  fs::path path = statePath(dir);
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    if (!base::IsMissing(bytes.error())) keepBroken(path, nullptr);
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
  if (std::optional<std::string> why = refused(dir)) {
    std::u8string name = dir.u8string();
    return base::Fail("Настройки не сохранены: " + *why + " (" +
                      std::string(name.begin(), name.end()) + ").");
  }
  auto text = encode(state);
  if (!text) return std::unexpected(text.error());
  if (auto w = base::WriteFileAtomically(statePath(dir), *text); !w) return fail(w.error());
  return {};
}

base::Status Save(const model::AppState& state) { return Save(state, Dir()); }

}  // namespace borvanek::store
