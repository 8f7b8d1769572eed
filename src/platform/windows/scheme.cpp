// The borvanek:// scheme for the current user: keys under HKEY_CURRENT_USER\Software\Classes,
// rewritten on every start so that they follow the executable when it moves.
#include <string>

#include "platform/windows/internal.h"

namespace borvanek::platform {

namespace windows {

namespace {

bool quotable(const std::wstring& path) {
  return !path.empty() && path.find_first_of(L"\"%") == std::wstring::npos;
}

// Creates or opens the key with the right to set values only, sets its default value and, when
// given, one named value. False when the key could not be opened.
bool setKey(HKEY root, const std::wstring& key, const std::wstring& value,
            const wchar_t* name = nullptr, const std::wstring& named = L"") {
  HKEY h = nullptr;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  auto set = [h](const wchar_t* valueName, const std::wstring& data) {
    RegSetValueExW(h, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  };
  set(nullptr, value);
  if (name) set(name, named);
  RegCloseKey(h);
  return true;
}

}  // namespace

std::wstring iconValue(const std::filesystem::path& exe) {
  if (!quotable(exe.wstring())) return {};
  return L"\"" + exe.wstring() + L"\",0";
}

std::wstring commandValue(const std::filesystem::path& exe) {
  if (!quotable(exe.wstring())) return {};
  return L"\"" + exe.wstring() + L"\" \"%1\"";
}

bool registerURLScheme(HKEY root, const std::filesystem::path& exe) {
  std::wstring icon = iconValue(exe), command = commandValue(exe);
  if (icon.empty() || command.empty()) return false;
  std::wstring key(kSchemeKey);
  if (!setKey(root, key, L"URL:Борванек", L"URL Protocol", L"")) return false;
  bool ok = setKey(root, key + L"\\DefaultIcon", icon);
  return setKey(root, key + L"\\shell\\open\\command", command) && ok;
}

}  // namespace windows

void RegisterURLScheme(std::span<const std::uint8_t>) {
  // The icon is the executable's own resource; the file's bytes are not needed here.
  auto exe = ExecutablePath();
  if (!exe) return;
  windows::registerURLScheme(HKEY_CURRENT_USER, *exe);
}

}  // namespace borvanek::platform
