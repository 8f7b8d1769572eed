/*
 * Dispatches the page's calls to App methods by name. A constant table, sorted by name, gives each
 * method a signature of one letter per argument and a function that unpacks positional JSON
 * arguments. Call finds the entry by binary search and checks that the arguments are an array of
 * the right length and JSON types. Only then does it run the entry, so the unpacking helpers never
 * see a wrong type. CallText wraps Call for JSON text: it parses the text, turns bad JSON or any
 * exception into an error, and serialises the result.
 */
#include "app/bindings.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace borvanek::app {

namespace {

using json = nlohmann::json;
using ojson = model::ordered_json;

// These read an argument without checking it. Call has already matched its JSON type against the
// binding's letter, so get<> cannot meet a mismatch here.
std::string text(const json& args, std::size_t i) { return args[i].get<std::string>(); }
bool flag(const json& args, std::size_t i) { return args[i].get<bool>(); }
// A JSON null reaches the method as nullopt, which is different from an empty list. Any other
// value has already been checked to be an array of strings.
std::optional<std::vector<std::string>> list(const json& args, std::size_t i) {
  if (args[i].is_null()) return std::nullopt;
  return args[i].get<std::vector<std::string>>();
}

// This is the check for the letter 'l'. An empty array passes, because all_of over no items is
// true; ["a", 5] fails on its second item.
bool isTextList(const json& v) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  return std::ranges::all_of(v, [](const json& item) { return item.is_string(); });
}

// Sorted by name; Bindings() relies on it for lookup.
constexpr Binding kBindings[] = {
    {"Catalog", "", [](App&, const json&) { return ToJSON(App::Catalog()); }},
    {"Diagnostics", "", [](App& a, const json&) { return ojson(a.Diagnostics()); }},
    {"DismissError", "",
     [](App& a, const json&) {
       // A method with no result returns a default-constructed ojson, which the page receives as
       // null.
       a.DismissError();
       return ojson();
     }},
    {"Import", "t", [](App& a, const json& args) { return ojson(a.Import(text(args, 0))); }},
    {"IsValidInput", "t",
     [](App&, const json& args) { return ojson(App::IsValidInput(text(args, 0))); }},
    {"MeasureLatency", "",
     [](App& a, const json&) {
       a.MeasureLatency();
       return ojson();
     }},
    {"NormalizeEntry", "t",
     [](App&, const json& args) { return ojson(App::NormalizeEntry(text(args, 0))); }},
    {"OpenLogs", "",
     [](App& a, const json&) {
       a.OpenLogs();
       return ojson();
     }},
    {"OpenURL", "t",
     [](App& a, const json& args) {
       a.OpenURL(text(args, 0));
       return ojson();
     }},
    {"Quit", "",
     [](App& a, const json&) {
       a.Quit();
       return ojson();
     }},
    {"Refresh", "", [](App& a, const json&) { return ojson(a.Refresh()); }},
    {"RefreshIfStale", "",
     [](App& a, const json&) {
       a.RefreshIfStale();
       return ojson();
     }},
    {"RemoveExclusion", "t",
     [](App& a, const json& args) {
       a.RemoveExclusion(text(args, 0));
       return ojson();
     }},
    {"RemoveNode", "t",
     [](App& a, const json& args) {
       a.RemoveNode(text(args, 0));
       return ojson();
     }},
    {"Select", "t",
     [](App& a, const json& args) {
       a.Select(text(args, 0));
       return ojson();
     }},
    {"SelectAuto", "",
     [](App& a, const json&) {
       a.SelectAuto();
       return ojson();
     }},
    {"SetBlockAds", "b",
     [](App& a, const json& args) {
       a.SetBlockAds(flag(args, 0));
       return ojson();
     }},
    {"SetExclusions", "bll",
     [](App& a, const json& args) {
       a.SetExclusions(flag(args, 0), list(args, 1), list(args, 2));
       return ojson();
     }},
    {"SetProxyDomains", "t",
     [](App& a, const json& args) {
       a.SetProxyDomains(text(args, 0));
       return ojson();
     }},
    {"SetSplitTunnel", "b",
     [](App& a, const json& args) {
       a.SetSplitTunnel(flag(args, 0));
       return ojson();
     }},
    {"SetVisible", "b",
     [](App& a, const json& args) {
       a.SetVisible(flag(args, 0));
       return ojson();
     }},
    {"State", "", [](App& a, const json&) { return ToJSON(a.State()); }},
    {"Toggle", "",
     [](App& a, const json&) {
       a.Toggle();
       return ojson();
     }},
};

// The index i is zero-based, so the first argument reads as "argument 1". Any letter other than t
// or b is described as a list.
std::string argumentError(std::string_view method, std::size_t i, char kind) {
  std::string what = kind == 't'   ? "a text"
                     : kind == 'b' ? "true or false"
                                   : "a list of texts or null";
  return std::string(method) + ": argument " + std::to_string(i + 1) + " must be " + what;
}

}  // namespace

std::span<const Binding> Bindings() { return kBindings; }

base::Result<ojson> Call(App& app, std::string_view method, const json& args) {
  // The binary search only works because kBindings is sorted in string_view order; an unsorted
  // table could report an existing method as unknown. Matching is exact and case-sensitive, so
  // "state" does not find "State".
  auto it = std::ranges::lower_bound(kBindings, method, {}, &Binding::name);
  if (it == std::end(kBindings) || it->name != method) {
    return base::Fail("unknown method \"" + std::string(method) + "\"");
  }
  if (!args.is_array()) {
    return base::Fail(std::string(method) + ": the arguments must be a JSON array");
  }
  // The argument count is checked before any types. For example, Select with ["b", "c"] fails with
  // "expected 1 argument, got 2" before its first argument is looked at.
  if (args.size() != it->params.size()) {
    std::size_t want = it->params.size();
    return base::Fail(std::string(method) + ": expected " + std::to_string(want) +
                      (want == 1 ? " argument" : " arguments") + ", got " +
                      std::to_string(args.size()));
  }
  // Arguments are checked in order. The first mismatch returns its error and the method is never
  // called.
  for (std::size_t i = 0; i < args.size(); ++i) {
    char kind = it->params[i];
    bool ok = kind == 't'   ? args[i].is_string()
              : kind == 'b' ? args[i].is_boolean()
                            : isTextList(args[i]);
    if (!ok) return base::Fail(argumentError(method, i, kind));
  }
  return it->call(app, args);
}

base::Result<std::string> CallText(App& app, std::string_view method, std::string_view args) {
  // The shells call this from C callbacks and background threads: whatever a method throws
  // (an allocation, the JSON library) becomes the call's error here.
  try {
    // Empty text counts as "[]", so a call without arguments needs no text. With allow_exceptions
    // false, malformed JSON gives a discarded value instead of throwing; this includes bytes that
    // are not UTF-8.
    json parsed = json::parse(args.empty() ? std::string_view("[]") : args, nullptr, false);
    if (parsed.is_discarded()) {
      return base::Fail(std::string(method) + ": the arguments are not valid JSON");
    }
    base::Result<ojson> result = Call(app, method, parsed);
    // Call's error is passed through unchanged, without the method prefix that the catch blocks
    // add.
    if (!result) return std::unexpected(result.error());
    return Dump(*result);
  } catch (const std::exception& e) {
    return base::Fail(std::string(method) + ": " + e.what());
  } catch (...) {
    return base::Fail(std::string(method) + ": the call failed");
  }
}

}  // namespace borvanek::app
