#include "tunnel/protocol.h"

#include <nlohmann/json.hpp>

namespace borvanek::tunnel::protocol {

namespace {

using nlohmann::json;

base::Result<json> object(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("not a JSON object");
  return doc;
}

}  // namespace

std::string Encode(const Request& request) {
  json doc;
  switch (request.command) {
    case Command::kStart:
      doc["command"] = "start";
      doc["configuration"] = request.configuration;
      break;
    case Command::kStop:
      doc["command"] = "stop";
      break;
    case Command::kHold:
      doc["command"] = "hold";
      break;
    case Command::kCounters:
      doc["command"] = "counters";
      break;
    case Command::kCheck:
      doc["command"] = "check";
      break;
    case Command::kMeasure:
      doc["command"] = "measure";
      doc["configurations"] = request.configurations;
      break;
  }
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Encode(const Reply& reply) {
  json doc = {{"ok", reply.ok}};
  if (!reply.ok) doc["error"] = reply.error;
  if (reply.counters) {
    doc["counters"] = {{"up", reply.counters->up},
                       {"down", reply.counters->down},
                       {"idle", reply.counters->idle},
                       {"outbound", reply.counters->outbound}};
  }
  if (reply.latencies) {
    json list = json::array();
    for (const auto& l : *reply.latencies) list.push_back(l ? json(*l) : json(nullptr));
    doc["latencies"] = std::move(list);
  }
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Encode(const Failed& event) {
  json doc = {{"event", "failed"}, {"cause", event.cause}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<Request> ParseRequest(std::string_view body) {
  auto doc = object(body);
  if (!doc) return std::unexpected(doc.error());
  auto command = doc->find("command");
  if (command == doc->end() || !command->is_string()) return base::Fail("no command");
  const std::string& name = command->get_ref<const std::string&>();
  Request r;
  std::size_t fields = 1;
  if (name == "start") {
    r.command = Command::kStart;
    auto text = doc->find("configuration");
    if (text == doc->end() || !text->is_string()) return base::Fail("start without configuration");
    r.configuration = text->get<std::string>();
    fields = 2;
  } else if (name == "stop") {
    r.command = Command::kStop;
  } else if (name == "hold") {
    r.command = Command::kHold;
  } else if (name == "counters") {
    r.command = Command::kCounters;
  } else if (name == "check") {
    r.command = Command::kCheck;
  } else if (name == "measure") {
    r.command = Command::kMeasure;
    auto list = doc->find("configurations");
    if (list == doc->end() || !list->is_array())
      return base::Fail("measure without configurations");
    if (list->size() > kMaxMeasured) return base::Fail("too many configurations to measure");
    for (const auto& c : *list) {
      if (!c.is_string()) return base::Fail("a configuration to measure is not a text");
      r.configurations.push_back(c.get<std::string>());
    }
    fields = 2;
  } else {
    return base::Fail("unknown command");
  }
  if (doc->size() != fields) return base::Fail("unknown field in the " + name + " request");
  return r;
}

base::Result<Reply> ParseReply(std::string_view body) {
  auto doc = object(body);
  if (!doc) return std::unexpected(doc.error());
  auto ok = doc->find("ok");
  if (ok == doc->end() || !ok->is_boolean()) return base::Fail("reply without \"ok\"");
  Reply r;
  r.ok = ok->get<bool>();
  if (auto e = doc->find("error"); e != doc->end() && e->is_string())
    r.error = e->get<std::string>();
  if (!r.ok && r.error.empty()) r.error = "the helper gave no reason";
  if (auto c = doc->find("counters"); c != doc->end() && c->is_object()) {
    Counts n;
    auto number = [&](const char* key, std::int64_t& to) {
      if (auto v = c->find(key); v != c->end() && v->is_number_integer())
        to = v->get<std::int64_t>();
    };
    number("up", n.up);
    number("down", n.down);
    number("idle", n.idle);
    if (auto o = c->find("outbound"); o != c->end() && o->is_string()) n.outbound = *o;
    r.counters = n;
  }
  if (auto l = doc->find("latencies"); l != doc->end() && l->is_array()) {
    std::vector<std::optional<std::int64_t>> list;
    for (const auto& v : *l)
      list.push_back(v.is_number_integer() ? std::optional(v.get<std::int64_t>()) : std::nullopt);
    r.latencies = std::move(list);
  }
  return r;
}

base::Result<Failed> ParseFailed(std::string_view body) {
  auto doc = object(body);
  if (!doc) return std::unexpected(doc.error());
  auto event = doc->find("event");
  if (event == doc->end() || *event != "failed") return base::Fail("not a failure event");
  Failed f;
  if (auto c = doc->find("cause"); c != doc->end() && c->is_string())
    f.cause = c->get<std::string>();
  if (f.cause.empty()) f.cause = "the helper gave no reason";
  return f;
}

std::string Frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::optional<std::size_t> FrameLength(const unsigned char prefix[4]) {
  std::size_t n = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 |
                  std::size_t{prefix[2]} << 8 | prefix[3];
  if (n > kMaxMessage) return std::nullopt;
  return n;
}

base::Result<std::string> Confine(std::string_view configuration, const std::string& log) {
  auto doc = object(configuration);
  if (!doc) return base::Fail("parse config: " + doc.error().message);
  json& section = (*doc)["log"];
  if (!section.is_object()) section = json::object();
  if (log.empty()) {
    section.erase("error");
  } else {
    section["error"] = log;
  }
  return doc->dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace borvanek::tunnel::protocol
