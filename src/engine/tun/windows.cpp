// Windows TUN adapter: Wintun (wintun.dll, loaded at run time) for the adapter and its packets,
// IP Helper for the addresses, the routes and the DNS server, and the Windows Filtering
// Platform for the filters that keep DNS inside the tunnel.
//
// Why the netstack's TCP trick holds here: TcpNat rewrites an application's segment to come from
// a spare address of the adapter's network and to go to a listener on the adapter's own address,
// and writes it back into the adapter. Wintun hands what we send up the system's stack as
// received on the adapter. The destination is an address of that very interface, so the strong
// host model that Windows applies accepts it and the listener gets the connection; the spare
// address is on-link on the adapter (inside its prefix, and not its own address, which Windows
// would drop as spoofed), so the listener's replies are routed out of the adapter, where the
// netstack reads them and rewrites them back. Every checksum is complete (Wintun offers no
// offload), which Windows checks on receipt. Windows Defender Firewall would treat the rewritten
// segments as unsolicited incoming connections on an unidentified network; a permit filter for
// our own executable on the adapter lets them in (see installFilters).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <fwpmu.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "engine/tun/tun.h"
#include "platform/windows/declarations.h"

namespace borvanek::engine::tun {
namespace {

namespace sdk = platform::windows::sdk;

// --- Wintun's API, as its documentation describes it (wintun.dll exports these) -----------

using WintunAdapter = void*;
using WintunSession = void*;
using WintunCreateAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType,
                                                     const GUID* requestedGuid);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapter adapter);
using WintunGetAdapterLuidFn = void(WINAPI*)(WintunAdapter adapter, NET_LUID* luid);
using WintunGetRunningDriverVersionFn = DWORD(WINAPI*)();
using WintunStartSessionFn = WintunSession(WINAPI*)(WintunAdapter adapter, DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WintunSession session);
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WintunSession session);
using WintunReceivePacketFn = BYTE*(WINAPI*)(WintunSession session, DWORD* packetSize);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WintunSession session, const BYTE* packet);
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WintunSession session, DWORD packetSize);
using WintunSendPacketFn = void(WINAPI*)(WintunSession session, const BYTE* packet);

// The ring of each direction: a power of two between 128 KiB and 64 MiB. 8 MiB holds a few
// hundred full-size bursts, so a short stall of the engine's thread drops nothing.
constexpr DWORD kRingCapacity = 8u << 20;
constexpr DWORD kMaxPacket = 0xFFFF;

// The adapter's fixed identity: the same GUID on every start, so Windows keeps recognising the
// network (no new "Network 2, 3, ..." profile each time) and a stale adapter is the same one.
constexpr GUID kAdapterGuid = {
    0x6b7f1e0a, 0x3c2d, 0x4b8e, {0x9a, 0x51, 0x62, 0x76, 0x6e, 0x6b, 0x00, 0x01}};
// Our filters' sublayer (also fixed, so it is recognisable in the system's filter list).
constexpr GUID kSublayerGuid = {
    0x6b7f1e0a, 0x3c2d, 0x4b8e, {0x9a, 0x51, 0x62, 0x76, 0x6e, 0x6b, 0x00, 0x02}};

// The system's own text for an error code, in the system's language ("Access is denied." /
// "Отказано в доступе."), without the trailing line break.
std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n && text) {
    int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  }
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

bool isRightsError(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == static_cast<DWORD>(E_ACCESSDENIED) ||
         code == ERROR_PRIVILEGE_NOT_HELD;
}

// sysError words a failed call. A failure for lack of rights always carries "access is denied",
// also on a system whose language words it otherwise, so that the tunnel runtime tells the user
// to start the program with administrator rights.
base::Error sysError(const std::string& what, DWORD code) {
  std::string said = systemText(code);
  std::string text = what + ": " + said;
  if (isRightsError(code)) {
    std::string lower = base::ToLower(said);
    if (lower.find("access is denied") == std::string::npos &&
        lower.find("отказано в доступе") == std::string::npos)
      text += " (access is denied)";
  }
  return base::Error(text);
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

struct Prefix {
  ADDRESS_FAMILY family = AF_INET;
  unsigned char addr[16] = {};
  int length = 0;
};

std::optional<Prefix> parsePrefix(const std::string& text) {
  Prefix p;
  auto slash = text.find('/');
  std::string host = text.substr(0, slash);
  p.family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (inet_pton(p.family, host.c_str(), p.addr) != 1) return std::nullopt;
  int max = p.family == AF_INET ? 32 : 128;
  p.length = max;
  if (slash != std::string::npos) {
    auto n = base::ParseInt(text.substr(slash + 1));
    if (!n || *n < 0 || *n > max) return std::nullopt;
    p.length = static_cast<int>(*n);
  }
  return p;
}

void toSockaddr(const Prefix& p, SOCKADDR_INET& out) {
  std::memset(&out, 0, sizeof out);
  out.si_family = p.family;
  if (p.family == AF_INET) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, p.addr, 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, p.addr, 16);
  }
}

// wintun.dll and the functions we use. Only the executable's folder and the system folder are
// searched: a wintun.dll anywhere else (the current folder, PATH) is never loaded.
struct Wintun {
  HMODULE module = nullptr;
  WintunCreateAdapterFn CreateAdapter = nullptr;
  WintunCloseAdapterFn CloseAdapter = nullptr;
  WintunGetAdapterLuidFn GetAdapterLUID = nullptr;
  WintunGetRunningDriverVersionFn GetRunningDriverVersion = nullptr;
  WintunStartSessionFn StartSession = nullptr;
  WintunEndSessionFn EndSession = nullptr;
  WintunGetReadWaitEventFn GetReadWaitEvent = nullptr;
  WintunReceivePacketFn ReceivePacket = nullptr;
  WintunReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  WintunAllocateSendPacketFn AllocateSendPacket = nullptr;
  WintunSendPacketFn SendPacket = nullptr;

  // The library stays loaded for the rest of the process: work it queued on the system's
  // thread pool may still run after an adapter is gone (Wine showed it after a failed create),
  // and unloading the code under it would crash the program. A later start loads it again
  // (the system only counts up).
  template <class Fn>
  bool find(Fn& fn, const char* name, std::string& missing) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!fn && missing.empty()) missing = name;
    return fn != nullptr;
  }

  base::Status load() {
    module = LoadLibraryExW(L"wintun.dll", nullptr,
                            LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return std::unexpected(sysError("load wintun.dll", GetLastError()));
    std::string missing;
    find(CreateAdapter, "WintunCreateAdapter", missing);
    find(CloseAdapter, "WintunCloseAdapter", missing);
    find(GetAdapterLUID, "WintunGetAdapterLUID", missing);
    find(GetRunningDriverVersion, "WintunGetRunningDriverVersion", missing);
    find(StartSession, "WintunStartSession", missing);
    find(EndSession, "WintunEndSession", missing);
    find(GetReadWaitEvent, "WintunGetReadWaitEvent", missing);
    find(ReceivePacket, "WintunReceivePacket", missing);
    find(ReleaseReceivePacket, "WintunReleaseReceivePacket", missing);
    find(AllocateSendPacket, "WintunAllocateSendPacket", missing);
    find(SendPacket, "WintunSendPacket", missing);
    if (!missing.empty()) {
      // Not Wintun: none of its code ran, so this one may go (and a right copy can follow).
      FreeLibrary(module);
      module = nullptr;
      return base::Fail("wintun.dll lacks " + missing + ": it is not the Wintun 0.14 library");
    }
    return {};
  }
};

// One WFP filter condition list builder; values live as long as the builder.
struct Conditions {
  std::vector<FWPM_FILTER_CONDITION0> list;
  void add(const GUID& field, FWP_MATCH_TYPE match, FWP_CONDITION_VALUE0 value) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = field;
    c.matchType = match;
    c.conditionValue = value;
    list.push_back(c);
  }
  void u8(const GUID& field, UINT8 v) {
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_UINT8;
    value.uint8 = v;
    add(field, FWP_MATCH_EQUAL, value);
  }
  void u16(const GUID& field, UINT16 v) {
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_UINT16;
    value.uint16 = v;
    add(field, FWP_MATCH_EQUAL, value);
  }
  void u64(const GUID& field, UINT64* v) {
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_UINT64;
    value.uint64 = v;
    add(field, FWP_MATCH_EQUAL, value);
  }
  void flags(const GUID& field, UINT32 v) {
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_UINT32;
    value.uint32 = v;
    add(field, FWP_MATCH_FLAGS_ALL_SET, value);
  }
  void blob(const GUID& field, FWP_BYTE_BLOB* v) {
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_BYTE_BLOB_TYPE;
    value.byteBlob = v;
    add(field, FWP_MATCH_EQUAL, value);
  }
};

class WindowsDevice : public Device {
 public:
  ~WindowsDevice() override { (void)Close(); }
  const std::string& name() const override { return name_; }
  size_t offloadHeader() const override { return 0; }
  const std::string& dnsNote() const override { return dnsNote_; }
  const std::string& ipv6Note() const override { return ipv6Note_; }

  base::Status Attach(asio::io_context& io) override {
    if (!session_) return base::Fail("wintun session: the adapter is closed");
    // The wait object closes its handle; the session owns the event, so it gets a copy.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), readEvent_, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return std::unexpected(sysError("wintun read event", GetLastError()));
    wait_.emplace(io, copy);
    io_ = &io;
    drained_ = false;
    return {};
  }
  void Detach() override {
    if (!wait_) return;
    asio::error_code ec;
    wait_->cancel(ec);
    wait_.reset();
    io_ = nullptr;
  }

  // The read event is signalled only after a receive found the ring empty: wait on it only
  // then, else hand the loop back at once (through the queue, so other work runs between
  // bursts).
  asio::awaitable<void> Wait() override {
    if (!drained_) {
      co_await asio::post(*io_, asio::use_awaitable);
      co_return;
    }
    co_await wait_->async_wait(asio::use_awaitable);
    drained_ = false;
  }

  size_t Read(std::span<std::byte> buf) override {
    DWORD size = 0;
    BYTE* packet = wintun_.ReceivePacket(session_, &size);
    if (!packet) {
      DWORD code = GetLastError();
      drained_ = true;
      if (code == ERROR_NO_MORE_ITEMS) return 0;
      // The session ended under us (ERROR_HANDLE_EOF: the adapter was removed) or its ring is
      // damaged: no traffic is left to carry, so the stack's loop ends as failed.
      throw std::runtime_error(sysError("wintun receive", code).message);
    }
    size_t n = std::min<size_t>(size, buf.size());
    std::memcpy(buf.data(), packet, n);
    wintun_.ReleaseReceivePacket(session_, packet);
    return n;
  }

  void Write(std::span<const std::byte> packet) override {
    if (packet.empty() || packet.size() > kMaxPacket) return;
    // A full ring (ERROR_BUFFER_OVERFLOW) drops the packet, as a busy link would.
    BYTE* out = wintun_.AllocateSendPacket(session_, static_cast<DWORD>(packet.size()));
    if (!out) return;
    std::memcpy(out, packet.data(), packet.size());
    wintun_.SendPacket(session_, out);
  }

  base::Status Close() override {
    Detach();
    base::Status result;
    // Closing the dynamic session removes every filter it added.
    if (wfp_) {
      if (DWORD err = FwpmEngineClose0(wfp_); err != ERROR_SUCCESS && result)
        result = std::unexpected(sysError("close the filter session", err));
      wfp_ = nullptr;
    }
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      DWORD err = DeleteIpForwardEntry2(&*it);
      if (err != NO_ERROR && err != ERROR_NOT_FOUND && result)
        result = std::unexpected(sysError("remove route", err));
    }
    routes_.clear();
    if (session_) {
      wintun_.EndSession(session_);
      session_ = nullptr;
    }
    // Closing an adapter that this process created removes it, with its addresses.
    if (adapter_) {
      wintun_.CloseAdapter(adapter_);
      adapter_ = nullptr;
    }
    return result;
  }

  base::Status open(const Settings& s) {
    name_ = s.name.empty() ? "Borvanek" : s.name;
    if (auto st = wintun_.load(); !st) return st;
    std::wstring wname = widen(name_);
    adapter_ = wintun_.CreateAdapter(wname.c_str(), L"Borvanek", &kAdapterGuid);
    if (!adapter_) {
      DWORD code = GetLastError();
      if (code == ERROR_SUCCESS) return base::Fail("create the Wintun adapter: no reason given");
      return std::unexpected(sysError("create the Wintun adapter", code));
    }
    wintun_.GetAdapterLUID(adapter_, &luid_);
    if (DWORD err = ConvertInterfaceLuidToIndex(&luid_, &index_); err != NO_ERROR)
      return std::unexpected(sysError("wintun adapter index", err));
    session_ = wintun_.StartSession(adapter_, kRingCapacity);
    if (!session_) return std::unexpected(sysError("start the Wintun session", GetLastError()));
    readEvent_ = wintun_.GetReadWaitEvent(session_);

    bool v6 = true;
    if (auto st = configureInterface(AF_INET, s.mtu); !st) return st;
    if (auto st = configureInterface(AF_INET6, s.mtu); !st) {
      // IPv6 switched off on the machine (or for the adapter): nothing can leak over it either.
      v6 = false;
      ipv6Note_ = "IPv6 is not available on the adapter (" + st.error().message +
                  "): it has no IPv6 address";
    }
    for (const auto& text : s.gateway) {
      auto p = parsePrefix(text);
      if (!p) return base::Fail("bad adapter address: " + text);
      if (p->family == AF_INET6 && !v6) continue;
      MIB_UNICASTIPADDRESS_ROW row;
      InitializeUnicastIpAddressEntry(&row);
      row.InterfaceLuid = luid_;
      toSockaddr(*p, row.Address);
      row.OnLinkPrefixLength = static_cast<UINT8>(p->length);
      row.DadState = IpDadStatePreferred;  // the adapter is ours alone: no duplicate detection
      DWORD err = CreateUnicastIpAddressEntry(&row);
      if (err != NO_ERROR && err != ERROR_OBJECT_ALREADY_EXISTS)
        return std::unexpected(sysError("set adapter address " + text, err));
    }
    for (const auto& text : s.routes) {
      auto p = parsePrefix(text);
      if (!p) return base::Fail("bad route: " + text);
      if (p->family == AF_INET6 && !v6) continue;
      MIB_IPFORWARD_ROW2 row;
      InitializeIpForwardEntry(&row);
      row.InterfaceLuid = luid_;
      toSockaddr(*p, row.DestinationPrefix.Prefix);
      row.DestinationPrefix.PrefixLength = static_cast<UINT8>(p->length);
      // Next hop left unspecified: on-link, straight into the adapter.
      row.NextHop.si_family = p->family;
      row.Metric = 0;
      row.Protocol = RouteProtocolNetMgmt;
      DWORD err = CreateIpForwardEntry2(&row);
      if (err == ERROR_OBJECT_ALREADY_EXISTS) continue;  // left by a killed run; ours again
      if (err != NO_ERROR) return std::unexpected(sysError("add route " + text, err));
      routes_.push_back(row);
    }
    dnsNote_ = setDns(s.dns);
    // The filters also let the rewritten TCP segments reach the engine's own listener.
    if (auto st = installFilters(s.blockDnsLeak, !s.dns.empty()); !st) return st;
    return {};
  }

 private:
  // The adapter's MTU, and the lowest interface metric: its DNS server is then asked first and
  // its routes win every tie.
  base::Status configureInterface(ADDRESS_FAMILY family, int mtu) {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.Family = family;
    row.InterfaceLuid = luid_;
    if (DWORD err = GetIpInterfaceEntry(&row); err != NO_ERROR)
      return std::unexpected(
          sysError(family == AF_INET ? "adapter IPv4 settings" : "adapter IPv6 settings", err));
    if (mtu > 0) row.NlMtu = static_cast<ULONG>(mtu);
    row.UseAutomaticMetric = FALSE;
    row.Metric = 0;
    if (family == AF_INET) row.SitePrefixLength = 0;  // must be zero for IPv4 when setting
    if (DWORD err = SetIpInterfaceEntry(&row); err != NO_ERROR)
      return std::unexpected(sysError("set adapter MTU and metric", err));
    return {};
  }

  // Announces the adapter's DNS server. SetInterfaceDnsSettings exists from Windows 10 2004 on;
  // before that the same setting lives in the interface's TCP/IP parameters in the registry.
  std::string setDns(const std::string& dns) {
    if (dns.empty()) return {};
    auto p = parsePrefix(dns);
    if (!p) return "bad DNS address " + dns;
    std::wstring server = widen(dns);
    GUID guid{};
    if (DWORD err = ConvertInterfaceLuidToGuid(&luid_, &guid); err != NO_ERROR)
      return sysError("adapter GUID", err).message;
    if (auto set = sdk::LoadSetInterfaceDnsSettings()) {
      sdk::DNS_INTERFACE_SETTINGS settings{};
      settings.Version = sdk::DNS_INTERFACE_SETTINGS_VERSION1;
      settings.Flags =
          sdk::DNS_SETTING_NAMESERVER | (p->family == AF_INET6 ? sdk::DNS_SETTING_IPV6 : 0);
      settings.NameServer = server.data();
      if (DWORD err = set(guid, &settings); err != NO_ERROR)
        return sysError("set the adapter's DNS server", err).message;
      return {};
    }
    wchar_t text[64] = {};
    if (!StringFromGUID2(guid, text, 64)) return "adapter GUID";
    std::wstring key =
        std::wstring(p->family == AF_INET6 ? L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\"
                                             L"Parameters\\Interfaces\\"
                                           : L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\"
                                             L"Parameters\\Interfaces\\") +
        text;
    LSTATUS err =
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", REG_SZ, server.c_str(),
                        static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    if (err != ERROR_SUCCESS)
      return sysError("set the adapter's DNS server", static_cast<DWORD>(err)).message;
    return {};
  }

  base::Status addFilter(const wchar_t* name, const GUID& layer, UINT8 weight, bool block,
                         Conditions& c, bool hard = false) {
    FWPM_FILTER0 f{};
    f.displayData.name = const_cast<wchar_t*>(name);
    f.layerKey = layer;
    f.subLayerKey = kSublayerGuid;
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = weight;
    f.action.type = block ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
    // A hard permit: no lower sublayer (the system firewall's) may block what it lets through.
    if (hard) f.flags = sdk::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
    f.numFilterConditions = static_cast<UINT32>(c.list.size());
    f.filterCondition = c.list.empty() ? nullptr : c.list.data();
    UINT64 id = 0;
    if (DWORD err = FwpmFilterAdd0(wfp_, &f, nullptr, &id); err != ERROR_SUCCESS)
      return std::unexpected(sysError("add filter", err));
    return {};
  }

  // The filters live in a dynamic session: Windows removes them when the session closes,
  // including when this process dies, so a crash never leaves the machine without DNS.
  //   - our executable may accept connections on the adapter (the netstack's listener);
  //   - DNS (port 53, UDP and TCP) through the adapter, over loopback and from our executable
  //     (its resolver asks the servers' names straight out of the machine's connection) passes;
  //   - any other DNS, on every other interface, is blocked: the DNS leak filters.
  base::Status installFilters(bool blockDns, bool haveDns) {
    FWPM_SESSION0 session{};
    session.flags = sdk::FWPM_SESSION_FLAG_DYNAMIC;
    session.displayData.name = const_cast<wchar_t*>(L"Borvanek");
    if (DWORD err = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &wfp_);
        err != ERROR_SUCCESS) {
      wfp_ = nullptr;
      return std::unexpected(sysError("open the filter engine", err));
    }
    if (DWORD err = FwpmTransactionBegin0(wfp_, 0); err != ERROR_SUCCESS)
      return std::unexpected(sysError("begin the filter transaction", err));
    auto st = addFilters(blockDns && haveDns);
    if (!st) {
      FwpmTransactionAbort0(wfp_);
      return st;
    }
    if (DWORD err = FwpmTransactionCommit0(wfp_); err != ERROR_SUCCESS)
      return std::unexpected(sysError("commit the filters", err));
    return {};
  }

  base::Status addFilters(bool blockDns) {
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kSublayerGuid;
    sublayer.displayData.name = const_cast<wchar_t*>(L"Borvanek");
    sublayer.weight = 0xFFFF;  // evaluated before the system firewall's sublayers
    if (DWORD err = FwpmSubLayerAdd0(wfp_, &sublayer, nullptr); err != ERROR_SUCCESS)
      return std::unexpected(sysError("add the filter sublayer", err));

    wchar_t path[MAX_PATH * 2] = {};
    DWORD len = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    if (len == 0 || len >= std::size(path))
      return std::unexpected(sysError("the program's path", GetLastError()));
    FWP_BYTE_BLOB* app = nullptr;
    if (DWORD err = FwpmGetAppIdFromFileName0(path, &app); err != ERROR_SUCCESS)
      return std::unexpected(sysError("the program's filter identity", err));
    struct FreeApp {
      FWP_BYTE_BLOB** p;
      ~FreeApp() { FwpmFreeMemory0(reinterpret_cast<void**>(p)); }
    } freeApp{&app};
    UINT64 luid = luid_.Value;

    for (const GUID* layer :
         {&sdk::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &sdk::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6}) {
      Conditions c;
      c.blob(sdk::FWPM_CONDITION_ALE_APP_ID, app);
      c.u64(sdk::FWPM_CONDITION_IP_LOCAL_INTERFACE, &luid);
      if (auto st = addFilter(L"Borvanek: connections into the engine", *layer, 15, false, c, true);
          !st)
        return st;
    }
    if (!blockDns) return {};
    for (const GUID* layer :
         {&sdk::FWPM_LAYER_ALE_AUTH_CONNECT_V4, &sdk::FWPM_LAYER_ALE_AUTH_CONNECT_V6}) {
      for (UINT8 proto : {UINT8{IPPROTO_UDP}, UINT8{IPPROTO_TCP}}) {
        Conditions through;
        through.u8(sdk::FWPM_CONDITION_IP_PROTOCOL, proto);
        through.u16(sdk::FWPM_CONDITION_IP_REMOTE_PORT, 53);
        through.u64(sdk::FWPM_CONDITION_IP_LOCAL_INTERFACE, &luid);
        if (auto st = addFilter(L"Borvanek: DNS through the adapter", *layer, 14, false, through);
            !st)
          return st;
        Conditions own;
        own.u8(sdk::FWPM_CONDITION_IP_PROTOCOL, proto);
        own.u16(sdk::FWPM_CONDITION_IP_REMOTE_PORT, 53);
        own.blob(sdk::FWPM_CONDITION_ALE_APP_ID, app);
        if (auto st = addFilter(L"Borvanek: the engine's own DNS", *layer, 13, false, own); !st)
          return st;
        Conditions loop;
        loop.u8(sdk::FWPM_CONDITION_IP_PROTOCOL, proto);
        loop.u16(sdk::FWPM_CONDITION_IP_REMOTE_PORT, 53);
        loop.flags(sdk::FWPM_CONDITION_FLAGS, FWP_CONDITION_FLAG_IS_LOOPBACK);
        if (auto st = addFilter(L"Borvanek: DNS over loopback", *layer, 12, false, loop); !st)
          return st;
        Conditions rest;
        rest.u8(sdk::FWPM_CONDITION_IP_PROTOCOL, proto);
        rest.u16(sdk::FWPM_CONDITION_IP_REMOTE_PORT, 53);
        if (auto st = addFilter(L"Borvanek: DNS outside the tunnel", *layer, 0, true, rest); !st)
          return st;
      }
    }
    return {};
  }

  Wintun wintun_;
  WintunAdapter adapter_ = nullptr;
  WintunSession session_ = nullptr;
  HANDLE readEvent_ = nullptr;  // the session's; never closed by us
  NET_LUID luid_{};
  NET_IFINDEX index_ = 0;
  HANDLE wfp_ = nullptr;
  std::vector<MIB_IPFORWARD_ROW2> routes_;
  std::optional<asio::windows::object_handle> wait_;
  asio::io_context* io_ = nullptr;
  bool drained_ = false;
  std::string name_;
  std::string dnsNote_;
  std::string ipv6Note_;
};

}  // namespace

base::Result<std::unique_ptr<Device>> Open(const Settings& settings) {
  auto dev = std::make_unique<WindowsDevice>();
  if (auto st = dev->open(settings); !st) {
    (void)dev->Close();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<Device>(std::move(dev));
}

// The interface that carries traffic to the internet, named by its index in decimal: the
// system's own choice for an address that only a default route covers (a documentation
// address; the lookup sends nothing), so route and interface metrics rank as Windows ranks
// them. Called before the adapter's routes exist.
base::Result<std::string> PhysicalInterface() {
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
  DWORD index = 0;
  DWORD err = GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&probe), &index);
  if (err == ERROR_NETWORK_UNREACHABLE || err == ERROR_HOST_UNREACHABLE || err == ERROR_NOT_FOUND)
    return std::string();  // no default route
  if (err != NO_ERROR) return std::unexpected(sysError("find the default route", err));
  return index == 0 ? std::string() : std::to_string(index);
}

// IP_UNICAST_IF takes the index in network byte order, IPV6_UNICAST_IF in host order. A
// dual-stack IPv6 socket gets both, so its IPv4 traffic stays on the interface as well.
base::Status BindToInterface(NativeSocket socket, const std::string& iface) {
  if (iface.empty()) return {};
  auto index = base::ParseInt(iface);
  if (!index || *index <= 0 || *index > 0xFFFFFFFFll)
    return base::Fail("bind to interface: bad interface index " + iface);
  SOCKET s = static_cast<SOCKET>(socket);
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0)
    return std::unexpected(sysError("bind to interface " + iface, WSAGetLastError()));
  DWORD host = static_cast<DWORD>(*index);
  DWORD net = htonl(host);
  if (info.iAddressFamily == AF_INET6) {
    if (setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&host),
                   sizeof host) != 0)
      return std::unexpected(sysError("bind to interface " + iface, WSAGetLastError()));
    (void)setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&net), sizeof net);
    return {};
  }
  if (setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&net), sizeof net) !=
      0)
    return std::unexpected(sysError("bind to interface " + iface, WSAGetLastError()));
  return {};
}

}  // namespace borvanek::engine::tun
