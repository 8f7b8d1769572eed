#include <string>

#include "base/text.h"
#include "engineconf/internal.h"

namespace borvanek::engineconf {

namespace {

void write(std::string& out, const Document& j, int level) {
  switch (j.type()) {
    case Document::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (level + 1), ' ');
        out += Document(it.key()).dump(-1, ' ', false, Document::error_handler_t::replace);
        out += ": ";
        write(out, it.value(), level + 1);
      }
      out += '\n';
      out.append(2 * level, ' ');
      out += '}';
      return;
    }
    case Document::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (level + 1), ' ');
        write(out, item, level + 1);
      }
      out += '\n';
      out.append(2 * level, ' ');
      out += ']';
      return;
    }
    case Document::value_t::number_float:
      // nlohmann would print 1.0 and 1e+300; the engine's reader and the shortest exact form
      // want 1 and the plain digits.
      out += base::FormatDouble(j.get<double>());
      return;
    default:
      // Strings (UTF-8 kept, invalid bytes as U+FFFD), integers, booleans and null.
      out += j.dump(-1, ' ', false, Document::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string serialize(const Document& doc) {
  std::string out;
  write(out, doc, 0);
  return out;
}

}  // namespace borvanek::engineconf
