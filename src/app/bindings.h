// The bound-method table: every method the page may call on the application, by name, with
// positional JSON arguments in and a JSON result out. Every window shell dispatches the page's
// calls through it.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "model/json.h"

namespace borvanek::app {

// One bound method. `call` receives arguments already checked against `params`.
struct Binding {
  std::string_view name;
  std::string_view params;  // one letter per argument: t text, b flag, l list of texts or null
  model::ordered_json (*call)(App& app, const nlohmann::json& args);
};

// Every bound method, sorted by name.
std::span<const Binding> Bindings();

// Calls a bound method. `args` must be an array of exactly the method's arguments with the
// right JSON types; otherwise the error says what is wrong and nothing is called. Methods
// without a result give null.
base::Result<model::ordered_json> Call(App& app, std::string_view method,
                                       const nlohmann::json& args);

// The same over JSON text, as a shell's message channel carries it.
base::Result<std::string> CallText(App& app, std::string_view method, std::string_view args);

}  // namespace borvanek::app
