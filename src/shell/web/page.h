// The window's page (frontend/) built into the program, and what every shell shares to run it:
// the lifecycle hooks and the bound-method call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"

namespace borvanek::shell {

// One file of the page, by its path below frontend/ ("index.html", "flags/de.svg").
struct PageFile {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

// Every file, sorted by path.
std::span<const PageFile> PageFiles();
// The file at the path, or null.
const PageFile* FindPageFile(std::string_view path);
// The Content-Type of a file by its extension.
std::string_view ContentType(std::string_view path);

// The application's side of a shell.
struct Hooks {
  // Once, in a task of its own, after the window is set up.
  std::function<void(Shell*)> startup;
  // When the page's document has loaded.
  std::function<void(Shell*)> domReady;
  // Before the window closes (its close button, every quit): true keeps the program running.
  std::function<bool(Shell*)> beforeClose;
  // When the program ends.
  std::function<void(Shell*)> shutdown;
};

// Calls a bound method with its JSON argument array, giving the JSON result text; the error is
// for the page's promise (a user-facing failure never comes this way).
using Caller =
    std::function<base::Result<std::string>(std::string_view method, std::string_view args)>;

// A bound call that never throws: a failure thrown anywhere below (an allocation, a JSON
// library error) comes back as an error value, so that it cannot cross a C callback or end a
// background thread.
base::Result<std::string> CallSafely(const Caller& call, std::string_view method,
                                     std::string_view args);

// One message on a channel from the page: a bound call, or the request for the clipboard's text
// ({"clipboard":true}); anything else is kInvalid. Never throws.
struct BridgeMessage {
  enum Kind { kInvalid, kCall, kClipboard } kind = kInvalid;
  std::string method;  // kCall
  std::string args;    // kCall: the JSON argument array, as text
};
BridgeMessage ReadBridgeMessage(std::string_view text);

// The script that defines the page's globals before the page's own script runs:
// window.borvanek with one method per name, each returning a promise of its JSON result, and
// window.borvanekRuntime (on, clipboardText). `transport` is the shell's part: it defines
// `send(method, argsJSON)`, a promise of the result's JSON text (rejected with an Error when
// the call fails), and `clipboard()`, a promise of the clipboard's text, and calls
// `deliver(event, data)` for every event.
std::string BridgeScript(const std::vector<std::string>& methods, std::string_view transport);

}  // namespace borvanek::shell
