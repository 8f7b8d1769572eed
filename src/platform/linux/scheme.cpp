// The borvanek:// scheme on Linux: a desktop entry in the user's applications folder that
// handles x-scheme-handler/borvanek, and the default-handler line in mimeapps.list, the freedesktop
// counterparts of the per-user registry keys on Windows. Rewritten on every start, so they
// follow the executable when it moves.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/text.h"
#include "platform/linux/internal.h"

namespace borvanek::platform::linux_ {

namespace {

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    base::Decoded d = base::DecodeRune(s, i);
    if (d.rune == base::kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

// Follows a link: a user's own mimeapps.list is often one (kept with their other settings).
// What is written is always a file of its own in place of the link.
std::optional<std::string> readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::filesystem::path fromEnv(const char* name) {
  const char* value = std::getenv(name);
  // XDG base-directory rules: a relative path is ignored.
  if (!value || value[0] != '/') return {};
  return value;
}

}  // namespace

std::string execArgument(std::string_view path) {
  if (path.empty() || !validUTF8(path)) return "";
  // Inside a quoted argument, " ` $ and \ take a backslash; "%" starts a field code and is
  // written twice.
  std::string quoted = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return "";
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string-value escapes apply on top of the quoting.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string desktopEntry(const std::filesystem::path& exe) {
  std::string program = execArgument(exe.string());
  if (program.empty()) return "";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Борванек\n"
         "Comment=Открывает ссылки borvanek://\n"
         "Exec=" +
         program +
         " %u\n"
         "Icon=borvanek\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" +
         std::string(kSchemeType) + ";\n";
}

std::string withDefaultHandler(std::string_view mimeapps) {
  const std::string group = "[Default Applications]";
  const std::string line = std::string(kSchemeType) + "=" + std::string(kDesktopFile);
  std::vector<std::string> lines;
  for (std::string_view l : base::Split(mimeapps, "\n")) lines.emplace_back(l);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  bool inGroup = false, placed = false;
  std::size_t groupEnd = std::string::npos;  // where a new line of the group goes
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = base::TrimSpace(lines[i]);
    if (trimmed.starts_with("[")) {
      inGroup = trimmed == group;
      if (inGroup) groupEnd = i + 1;
      continue;
    }
    if (!inGroup) continue;
    std::size_t eq = trimmed.find('=');
    if (eq != std::string_view::npos && base::TrimSpace(trimmed.substr(0, eq)) == kSchemeType) {
      if (placed) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i--));
        continue;
      }
      lines[i] = line;
      placed = true;
    }
    if (!trimmed.empty()) groupEnd = i + 1;
  }
  if (!placed) {
    if (groupEnd == std::string::npos) {
      if (!lines.empty() && !base::TrimSpace(lines.back()).empty()) lines.push_back("");
      lines.push_back(group);
      lines.push_back(line);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(groupEnd), line);
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::optional<Folders> userFolders() {
  std::filesystem::path home = fromEnv("HOME");
  Folders f{fromEnv("XDG_DATA_HOME"), fromEnv("XDG_CONFIG_HOME")};
  if (f.data.empty() && !home.empty()) f.data = home / ".local" / "share";
  if (f.config.empty() && !home.empty()) f.config = home / ".config";
  if (f.data.empty() || f.config.empty()) return std::nullopt;
  return f;
}

bool writeIfChanged(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return base::WriteFileIfChanged(file, bytes, 0644).has_value();
}

bool registerURLScheme(const std::filesystem::path& exe, const Folders& folders,
                       std::span<const std::uint8_t> appIcon) {
  std::string entry = desktopEntry(exe);
  if (entry.empty()) return false;
  bool ok = writeIfChanged(folders.data / "applications" / kDesktopFile, entry);
  std::vector<std::span<const std::uint8_t>> images = IconImages(appIcon);
  if (!images.empty()) {
    const auto& png = images.front();
    ok = writeIfChanged(folders.data / "icons" / "hicolor" / "256x256" / "apps" / "borvanek.png",
                        std::string_view(reinterpret_cast<const char*>(png.data()), png.size())) &&
         ok;
  }
  std::filesystem::path mimeapps = folders.config / "mimeapps.list";
  std::optional<std::string> old = readFile(mimeapps);
  std::error_code ec;
  // An unreadable file that exists is left alone rather than replaced by our one line.
  if (!old && std::filesystem::exists(mimeapps, ec)) return false;
  return writeIfChanged(mimeapps, withDefaultHandler(old.value_or(""))) && ok;
}

}  // namespace borvanek::platform::linux_

namespace borvanek::platform {

base::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail("the executable's path is unknown: " + ec.message());
  if (!std::filesystem::exists(exe, ec)) return base::Fail("the executable has been removed");
  return exe;
}

void RegisterURLScheme(std::span<const std::uint8_t> appIcon) {
  base::Result<std::filesystem::path> exe = ExecutablePath();
  if (!exe) return;
  std::optional<linux_::Folders> folders = linux_::userFolders();
  if (!folders) return;
  linux_::registerURLScheme(*exe, *folders, appIcon);
}

}  // namespace borvanek::platform
