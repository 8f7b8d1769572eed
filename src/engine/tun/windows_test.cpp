// The Windows adapter where no Wintun driver can run (Wine, a machine without rights): every
// failure of a start must say what failed, with the words the tunnel runtime turns into its
// Russian explanation ("wintun" for the adapter, "access is denied" for rights), and nothing may
// crash. The adapter itself, its routes and the filters need real Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "engine/tun/tun.h"

namespace borvanek::engine::tun {
namespace {

namespace fs = std::filesystem;

fs::path exeFolder() {
  wchar_t path[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return fs::path(path).parent_path();
}

fs::path systemFolder() {
  wchar_t path[MAX_PATH] = {};
  GetSystemDirectoryW(path, MAX_PATH);
  return fs::path(path);
}

Settings settings() {
  Settings s;
  s.name = "Borvanek";
  s.mtu = 1500;
  s.gateway = {"198.18.0.1/24", "fd6c:7670:7061::1/64"};
  s.routes = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
  s.dns = "198.18.0.2";
  s.blockDnsLeak = true;
  return s;
}

// What the tunnel runtime reads in a start error: the adapter message needs "wintun" and no
// word of missing rights (those take precedence).
bool namesTheAdapter(const std::string& text) {
  std::string lower = base::ToLower(text);
  return lower.find("wintun") != std::string::npos &&
         lower.find("access is denied") == std::string::npos &&
         lower.find("отказано в доступе") == std::string::npos;
}

// One test walks the library's states in order: the cases share the file beside the executable.
TEST(WindowsTun, StartFailuresNameTheirCause) {
  fs::path dll = exeFolder() / "wintun.dll";
  std::error_code ec;
  fs::remove(dll, ec);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{dll};

  // No library beside the program (a copy elsewhere, such as the current folder, is never
  // looked at).
  auto none = Open(settings());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message.rfind("load wintun.dll: ", 0), 0u) << none.error().message;
  EXPECT_TRUE(namesTheAdapter(none.error().message)) << none.error().message;

  // Some other library under that name.
  ASSERT_TRUE(fs::copy_file(systemFolder() / "version.dll", dll, ec)) << ec.message();
  auto other = Open(settings());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "wintun.dll lacks WintunCreateAdapter: it is not the Wintun 0.14 library");
  fs::remove(dll, ec);

#ifdef BORVANEK_WINTUN_DLL
  // The real, signed library: it loads, but no adapter can be made here (no driver). The start
  // fails with the adapter named and everything it set up taken down again.
  ASSERT_TRUE(fs::copy_file(fs::path(BORVANEK_WINTUN_DLL), dll, ec)) << ec.message();
  auto real = Open(settings());
  ASSERT_FALSE(real) << "a Wintun adapter was created: this is real Windows with rights";
  EXPECT_EQ(real.error().message.rfind("create the Wintun adapter: ", 0), 0u)
      << real.error().message;
  EXPECT_TRUE(namesTheAdapter(real.error().message)) << real.error().message;
#endif
}

TEST(WindowsTun, BindingToTheInterface) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET v4 = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  SOCKET v6 = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(v4, INVALID_SOCKET);
  ASSERT_NE(v6, INVALID_SOCKET);

  // No interface: nothing to do.
  EXPECT_TRUE(BindToInterface(v4, ""));
  // Not an interface index.
  for (const char* bad : {"eth0", "0", "-3", "99999999999"}) {
    auto st = BindToInterface(v4, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message, std::string("bind to interface: bad interface index ") + bad);
  }
  // Not a socket: the system's reason, no crash.
  auto dead = BindToInterface(static_cast<NativeSocket>(INVALID_SOCKET), "1");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message.rfind("bind to interface 1: ", 0), 0u) << dead.error().message;

  // The interface of the default route, when this machine has one, takes both families.
  auto phys = PhysicalInterface();
  ASSERT_TRUE(phys) << phys.error().message;
  if (!phys->empty()) {
    EXPECT_TRUE(base::ParseInt(*phys).value_or(0) > 0) << *phys;
    auto st4 = BindToInterface(v4, *phys);
    EXPECT_TRUE(st4) << st4.error().message;
    // Wine (8.0) refuses IPV6_UNICAST_IF, and the interface may carry no IPv6: either way the
    // answer is a reason, never a crash.
    auto st6 = BindToInterface(v6, *phys);
    if (!st6) {
      EXPECT_EQ(st6.error().message.rfind("bind to interface " + *phys + ": ", 0), 0u);
    }
  }
  closesocket(v4);
  closesocket(v6);
  WSACleanup();
}

}  // namespace
}  // namespace borvanek::engine::tun
