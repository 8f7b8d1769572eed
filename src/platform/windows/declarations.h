// Windows declarations that the mingw-w64 headers (10.0) do not have, written from Microsoft's
// documentation of the Windows Filtering Platform, IP Helper and the Desktop Window Manager.
// Everything sits in one namespace so that a later mingw release that adds the same names at
// global scope does not collide with ours.
//
// Any Windows layer that needs a declaration mingw lacks adds it here, next to its kind, with
// the documented value.
#pragma once

// Only windows.h: a file that also needs the Filtering Platform's or IP Helper's own headers
// includes them itself (winsock2.h first of all, before any standard header, since mingw's
// threads pull in windows.h).
#include <windows.h>

namespace borvanek::platform::windows::sdk {

// --- Windows Filtering Platform (fwpuclnt) ---------------------------------------------------

// FWPM_SESSION0.flags: the session's objects are removed when the session ends, including when
// the process that opened it dies.
inline constexpr UINT32 FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;

// FWPM_SUBLAYER0.flags and FWPM_FILTER0.flags.
inline constexpr UINT32 FWPM_SUBLAYER_FLAG_PERSISTENT = 0x00000001;
inline constexpr UINT32 FWPM_FILTER_FLAG_NONE = 0x00000000;
inline constexpr UINT32 FWPM_FILTER_FLAG_PERSISTENT = 0x00000001;
inline constexpr UINT32 FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT = 0x00000008;
inline constexpr UINT32 FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED = 0x00000010;
inline constexpr UINT32 FWPM_FILTER_FLAG_DISABLED = 0x00000020;

// Filtering layers: where a filter applies. ALE connect layers see outgoing connections and the
// first datagram of an outgoing UDP flow; receive/accept layers see incoming ones.
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V4 = {
    0x09e61aea, 0xd214, 0x46e2, {0x9b, 0x21, 0xb2, 0x6b, 0x0b, 0x2f, 0x28, 0xc8}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V6 = {
    0xe1735bde, 0x013f, 0x4655, {0xb3, 0x51, 0xa4, 0x9e, 0x15, 0x76, 0x2d, 0xf0}};

// Filtering conditions: the fields a filter compares.
inline constexpr GUID FWPM_CONDITION_IP_PROTOCOL = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_ADDRESS = {
    0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_ADDRESS = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_PORT = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_PORT = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// The interface, by its LUID (FWP_UINT64).
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_INTERFACE = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr GUID FWPM_CONDITION_IP_NEXTHOP_INTERFACE = {
    0x93ae8f5b, 0x7f6f, 0x4719, {0x98, 0xc8, 0x14, 0xe9, 0x74, 0x29, 0xef, 0x04}};
inline constexpr GUID FWPM_CONDITION_INTERFACE_INDEX = {
    0x667fd755, 0xd695, 0x434a, {0x8a, 0xf5, 0xd3, 0x83, 0x5a, 0x12, 0x59, 0xbc}};
// The application, as the blob FwpmGetAppIdFromFileName0 makes of an executable's path.
inline constexpr GUID FWPM_CONDITION_ALE_APP_ID = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
inline constexpr GUID FWPM_CONDITION_FLAGS = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

// --- IP Helper: an interface's DNS settings (Windows 10 2004 and later) ----------------------

inline constexpr ULONG DNS_INTERFACE_SETTINGS_VERSION1 = 1;

// DNS_INTERFACE_SETTINGS.Flags: which members the call sets.
inline constexpr ULONG64 DNS_SETTING_IPV6 = 0x0001;  // the IPv6 settings, not the IPv4 ones
inline constexpr ULONG64 DNS_SETTING_NAMESERVER = 0x0002;
inline constexpr ULONG64 DNS_SETTING_SEARCHLIST = 0x0004;
inline constexpr ULONG64 DNS_SETTING_REGISTRATION_ENABLED = 0x0008;
inline constexpr ULONG64 DNS_SETTING_DOMAIN = 0x0020;

struct DNS_INTERFACE_SETTINGS {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;  // addresses separated by commas or spaces
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
static_assert(sizeof(DNS_INTERFACE_SETTINGS) == 64, "the documented x64 layout");

// SetInterfaceDnsSettings sets the DNS settings of the interface with this GUID
// (ConvertInterfaceLuidToGuid gives it) and returns NO_ERROR or a Win32 error code. It is looked
// up at run time, never imported: Windows 10 before 2004 and Wine's iphlpapi.dll lack it, and
// an import the loader cannot resolve would keep the whole program from starting.
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID Interface,
                                                 const DNS_INTERFACE_SETTINGS* Settings);
inline SetInterfaceDnsSettingsFn LoadSetInterfaceDnsSettings() {
  HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll");
  if (!iphlpapi) iphlpapi = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!iphlpapi) return nullptr;
  return reinterpret_cast<SetInterfaceDnsSettingsFn>(
      reinterpret_cast<void*>(GetProcAddress(iphlpapi, "SetInterfaceDnsSettings")));
}

// --- Desktop Window Manager (dwmapi) ---------------------------------------------------------

// DwmSetWindowAttribute: a dark title bar (BOOL). 20 from Windows 10 20H1 on; builds 17763 to
// 18362 took the undocumented value 19 for the same thing.
inline constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
inline constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE_BEFORE_20H1 = 19;

}  // namespace borvanek::platform::windows::sdk
