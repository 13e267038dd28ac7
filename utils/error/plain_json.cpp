/*
 * Writes a decoded JSON value as plain text by switching on its stored type. Scalars go straight
 * to out, while arrays and objects call Append again for each child, so recursion depth follows
 * the nesting of the document. Output is only appended, which puts the children's text between
 * their parent's brackets.
 */
#include "utils/error/plain_json.h"

#include <nlohmann/json.hpp>

namespace tessaly {

void PlainFormatter<nlohmann::json>::Append(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Going through double makes 1000000 print as 1e+06; integers beyond 2^53 may lose their
      // last digits.
      plain::AppendDouble(out, static_cast<double>(v.get<std::int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      // Read as unsigned first, because values above the int64_t maximum would not survive the
      // conversion used for signed numbers.
      plain::AppendDouble(out, static_cast<double>(v.get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      plain::AppendDouble(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::binary:
      out += '[';
      for (std::size_t i = 0; i < v.get_binary().size(); ++i) {
        if (i > 0) out += ' ';
        plain::AppendUint(out, v.get_binary()[i]);
      }
      out += ']';
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ' ';
        first = false;
        Append(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {  // nlohmann::json keeps object keys sorted
      out += "map[";
      bool first = true;
      // items() supplies the keys; a plain range loop over an object gives values only.
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        Append(out, value);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace tessaly
