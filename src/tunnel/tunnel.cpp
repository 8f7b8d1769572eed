#include "tunnel/tunnel.h"

#ifdef _WIN32
// Sockets' header before windows.h, which would otherwise bring in the old one Asio refuses.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <malloc.h>
#include <stdlib.h>
#else
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/embed.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "engine/geodata/builtin.h"
#include "engine/tun/tun.h"
#include "tunnel/internal.h"
#include "tunnel/local.h"

namespace borvanek::tunnel {
namespace {

// The tunnel lock and the one engine slot.
std::mutex mu;
std::unique_ptr<engine::Instance> slot;
// The folder the last PrepareAssets filled, for the in-process engine.
std::filesystem::path assetsFolder;

// Holds in force; the traffic filter exists while there is one.
std::mutex holdMu;
int holds = 0;

base::Error sysError(const std::string& what, int err) {
  return base::Error(what + ": " + std::strerror(err));
}

#ifdef _WIN32
// The Wintun driver library (release 0.14.1, amd64, as signed by WireGuard LLC), built in.
BORVANEK_EMBED(borvanek_wintun_dll, BORVANEK_WINTUN_DLL);
#endif

// Hands freed heap memory back to the system: the tray program lives long.
void trimHeap() {
#ifdef _WIN32
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
#else
  ::malloc_trim(0);
#endif
}

// The driver library built into the program for this platform; none on Linux.
std::optional<std::span<const std::uint8_t>> driverResource() {
#ifdef _WIN32
  return BORVANEK_EMBEDDED(borvanek_wintun_dll);
#else
  return std::nullopt;
#endif
}

base::Result<std::filesystem::path> executablePath() {
#ifdef _WIN32
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size())
    return base::Fail("executable path: system error " + std::to_string(GetLastError()));
  return std::filesystem::path(std::wstring(buf.data(), n));
#else
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return std::unexpected(sysError("executable path", errno));
  return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
#endif
}

}  // namespace

base::Status writeIfChanged(const std::filesystem::path& path,
                            std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto st = base::WriteFileIfChanged(path, text, 0644); !st)
    return base::Fail(st.error().Message());
  return {};
}

base::Status prepareDriver() {
  auto resource = driverResource();
  if (!resource) return {};
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::error_code ec;
  auto resolved = std::filesystem::canonical(*exe, ec);
  std::filesystem::path folder = (ec ? *exe : resolved).parent_path();
  if (auto st = writeIfChanged(folder / "wintun.dll", *resource); !st) {
    return base::Fail(
        "Не удалось положить wintun.dll рядом с программой. Перенесите «Борванек» в папку, куда "
        "можно записывать, например на Рабочий стол.\n\n" +
        st.error().message);
  }
  return {};
}

base::Status PrepareAssets(const std::filesystem::path& folder) {
#ifdef _WIN32
  // Windows has no permission bits here; the folder inherits the per-user folder's access.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Fail("create " + base::PathToUTF8(folder) + ": " + ec.message());
#else
  // Each missing level is made with 0755 (mkdir, not create_directories, to say so).
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(sysError("create " + partial.string(), errno));
  }
#endif
  struct File {
    const char* name;
    std::span<const std::uint8_t> bytes;
  } files[] = {{"geoip.dat", engine::geodata::BuiltinGeoIP()},
               {"geosite.dat", engine::geodata::BuiltinGeoSite()}};
  for (const auto& f : files)
    if (auto st = writeIfChanged(folder / f.name, f.bytes); !st) return st;
  std::lock_guard lock(mu);
  assetsFolder = folder;
  return {};
}

std::filesystem::path preparedAssets() {
  std::lock_guard lock(mu);
  return assetsFolder;
}

base::Status NameAssets(const std::filesystem::path& folder) {
#ifdef _WIN32
  // The C runtime's copy of the environment, which getenv reads.
  std::wstring name(engine::kAssetsVariable,
                    engine::kAssetsVariable + sizeof engine::kAssetsVariable - 1);
  if (_wputenv_s(name.c_str(), folder.wstring().c_str()) != 0)
    return std::unexpected(sysError("set " + std::string(engine::kAssetsVariable), errno));
#else
  if (::setenv(engine::kAssetsVariable, folder.c_str(), 1) != 0)
    return std::unexpected(sysError("set " + std::string(engine::kAssetsVariable), errno));
#endif
  return {};
}

base::Result<std::unique_ptr<engine::Instance>> newInstance(const std::string& configuration,
                                                            const std::filesystem::path& assets) {
  auto cfg = engine::Load(configuration);
  if (!cfg) return base::Fail("parse config: " + cfg.error().message);
  auto inst = engine::Create(std::move(*cfg), assets);
  if (!inst) return base::Fail(kCreatePrefix + inst.error().message);
  return inst;
}

base::Error explain(const base::Error& error) {
  const std::string& text = error.message;
  std::string lower = base::ToLower(text);
  const char* prefix = "Не удалось запустить VPN.\n\n";
  if (lower.find("access is denied") != std::string::npos ||
      lower.find("отказано в доступе") != std::string::npos) {
    prefix =
        "Нет прав администратора. Закройте «Борванек» и запустите его снова, разрешив "
        "изменения.\n\n";
  } else if (lower.find("wintun") != std::string::npos) {
    prefix = "Не удалось создать сетевой адаптер Wintun.\n\n";
  } else if (text.find(engine::kOffline) != std::string::npos) {
    prefix = "Нет подключения к сети. Проверьте интернет и попробуйте снова.\n\n";
  } else if (text.find(engine::kNoneAnswered) != std::string::npos) {
    prefix = "Ни один сервер не отвечает. Попробуйте позже или обновите подписку.\n\n";
  } else if (text.find(engine::kNotCarried) != std::string::npos) {
    prefix =
        "Сервер отвечает, но не пропускает трафик: возможно, ключ устарел. Обновите подписку или "
        "выберите другой сервер.\n\n";
  } else if (text.find(engine::kNoAnswer) != std::string::npos) {
    prefix = "Сервер не отвечает. Попробуйте другой сервер или обновите подписку.\n\n";
  } else if (text.find(engine::kRefused) != std::string::npos) {
    prefix = "Сервер не принимает подключения. Попробуйте другой сервер или обновите подписку.\n\n";
  }
  return base::Error(prefix + text);
}

namespace local {

base::Status Start(const std::string& configuration, const std::filesystem::path& assets,
                   std::function<void(std::string cause)> onFailure) {
  std::lock_guard lock(mu);
  // A running instance is replaced under a hold: between the old adapter's removal and the
  // new one's routes nothing may leave outside the tunnel.
  std::unique_ptr<Hold> hold;
  if (slot) {
    if (auto h = local::HoldTraffic()) hold = std::move(*h);
    (void)slot->Close();
    slot.reset();
  }
  if (auto st = prepareDriver(); !st) return st;
  auto inst = newInstance(configuration, assets);
  if (!inst) return std::unexpected(inst.error());
  if (onFailure) (*inst)->SetOnFailure(std::move(onFailure));
  if (auto st = (*inst)->Start(); !st) {
    (void)(*inst)->Close();
    return std::unexpected(explain(st.error()));
  }
  slot = std::move(*inst);
  trimHeap();
  return {};
}

base::Status Stop() {
  std::lock_guard lock(mu);
  if (!slot) return {};
  auto st = slot->Close();
  slot.reset();
  trimHeap();
  return st;
}

bool Running() {
  std::lock_guard lock(mu);
  return slot != nullptr;
}

Figures Counters() {
  std::lock_guard lock(mu);
  Figures f;
  if (!slot) return f;
  engine::Figures e = slot->Count();
  f.counted = true;
  f.up = e.up;
  f.down = e.down;
  if (e.answered) {
    f.idle = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *e.answered);
  }
  f.outbound = e.outbound;
  return f;
}

base::Status Check() {
  std::future<std::string> verdict;
  {
    // The lock covers only the start of the check: a stop meanwhile need not wait for it.
    std::lock_guard lock(mu);
    if (!slot) return base::Fail("no engine runs");
    verdict = slot->CheckNow();
  }
  if (verdict.wait_for(engine::kCheckTimeout + std::chrono::seconds(2)) !=
      std::future_status::ready)
    return base::Fail(std::string(engine::kNoAnswer) + " within the time-out");
  try {
    if (auto why = verdict.get(); !why.empty()) return base::Fail(why);
  } catch (const std::future_error&) {
    return base::Fail("the engine stopped during the check");
  }
  return {};
}

std::vector<std::optional<std::chrono::milliseconds>> Measure(
    const std::vector<std::string>& configurations) {
  std::vector<engine::Config> configs;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < configurations.size(); ++i) {
    auto cfg = engine::Load(configurations[i]);
    if (!cfg) continue;  // never answers
    configs.push_back(std::move(*cfg));
    which.push_back(i);
  }
  auto measured = engine::Measure(configs);
  std::vector<std::optional<std::chrono::milliseconds>> times(configurations.size());
  for (std::size_t k = 0; k < which.size() && k < measured.size(); ++k)
    times[which[k]] = measured[k];
  return times;
}

namespace {

class LocalHold final : public Hold {
 public:
  ~LocalHold() override {
    std::lock_guard lock(holdMu);
    if (--holds > 0) return;
#ifdef __linux__
    (void)engine::tun::ReleaseTraffic();
#endif
  }
};

}  // namespace

base::Result<std::unique_ptr<Hold>> HoldTraffic() {
  std::lock_guard lock(holdMu);
#ifdef __linux__
  if (holds == 0) {
    if (auto st = engine::tun::HoldTraffic(); !st) return std::unexpected(st.error());
  }
#endif
  ++holds;
  return std::make_unique<LocalHold>();
}

}  // namespace local

}  // namespace borvanek::tunnel
