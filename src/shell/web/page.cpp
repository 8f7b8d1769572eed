/*
 * Implements the page helpers every shell shares: finding a built-in page file by path, choosing
 * its Content-Type, running a bound call so that nothing thrown escapes, reading one message from
 * the page's channel, and building the bridge script that defines the page's globals. FindPageFile
 * relies on PageFiles being sorted by path, because it searches by bisection. The script's send()
 * carries a method name and its JSON argument text, the same two parts a kCall message holds.
 */
#include "shell/web/page.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace borvanek::shell {

const PageFile* FindPageFile(std::string_view path) {
  std::span<const PageFile> files = PageFiles();
  // The search projects each entry onto its path and returns the first entry not below the
  // searched path, so a missing path lands on a neighbour or on the end, and the equality check
  // below rejects it.
  auto it = std::ranges::lower_bound(files, path, {}, &PageFile::path);
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view ContentType(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  // Matched by the end of the path and case-sensitively, so 'flags/de.svg' gives image/svg+xml,
  // while 'LOGO.PNG' and any file without a listed extension fall through to
  // application/octet-stream.
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".md", "text/plain; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
  };
  for (const Type& t : kTypes) {
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

base::Result<std::string> CallSafely(const Caller& call, std::string_view method,
                                     std::string_view args) {
  // Each failure is prefixed with the method name: a std::exception gives the method, ': ' and its
  // what() text, and a throw of any other type gives a fixed message.
  try {
    return call(method, args);
  } catch (const std::exception& e) {
    return base::Fail(std::string(method) + ": " + e.what());
  } catch (...) {
    return base::Fail(std::string(method) + ": the call failed");
  }
}

BridgeMessage ReadBridgeMessage(std::string_view text) {
  BridgeMessage out;
  try {
    // With exceptions turned off, bad JSON parses to a discarded value, which is not an object and
    // so yields kInvalid; the try still catches throws from get or dump.
    nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (!m.is_object()) return out;
    // A clipboard key alone decides the message: true makes it kClipboard, any other value leaves
    // it kInvalid, and a method beside it is ignored.
    if (auto clip = m.find("clipboard"); clip != m.end()) {
      if (*clip == true) out.kind = BridgeMessage::kClipboard;
      return out;
    }
    auto method = m.find("method");
    auto args = m.find("args");
    // Only the presence of args is checked, not that it is an array.
    if (method == m.end() || !method->is_string() || args == m.end()) return out;
    out.method = method->get<std::string>();
    // The arguments are serialised again, compactly, rather than copied from the input; invalid
    // UTF-8 in their strings is replaced instead of making dump throw.
    out.args = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.kind = BridgeMessage::kCall;
  } catch (const std::exception&) {
    // Clears a method that was already filled in, so a failure returns a plain kInvalid message.
    out = BridgeMessage{};
  }
  return out;
}

std::string BridgeScript(const std::vector<std::string>& methods, std::string_view transport) {
  // The names go into the script as a JSON array literal, so a quote or another special character
  // in a name cannot break the script's syntax.
  std::string names = nlohmann::json(methods).dump();
  // The transport sits between the listener setup and call(), so it can reach deliver, and the
  // send and clipboard it defines are in scope for call and the runtime object; defineProperty
  // without writable keeps both globals from being replaced.
  return R"JS((() => {
  'use strict';
  const listeners = new Map();
  const deliver = (event, data) => {
    for (const fn of listeners.get(event) || []) {
      try { fn(data); } catch (e) { console.error(e); }
    }
  };
)JS" + std::string(transport) +
         R"JS(
  const call = (method, args) => send(method, JSON.stringify(args)).then((text) => JSON.parse(text));
  const api = {};
  for (const name of )JS" +
         names + R"JS() api[name] = (...args) => call(name, args);
  Object.defineProperty(window, 'borvanek', {value: Object.freeze(api)});
  Object.defineProperty(window, 'borvanekRuntime', {value: Object.freeze({
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
    },
    clipboardText: () => clipboard(),
    // A transport that can write the clipboard itself defines copy(); otherwise the browser's
    // clipboard takes the text.
    setClipboardText: (text) => (typeof copy === 'function' ? copy(String(text)) :
                                 navigator.clipboard.writeText(String(text))),
  })});
})();
)JS";
}

}  // namespace borvanek::shell
