/*
 * Builds the JSON text of a Table from a stored definition and a page of object documents.
 * TableDocument turns the definition into columns once, then walks each object: At follows a
 * column's path to a value and Cell shapes it for display, passing dates through ParseTime and
 * HumanAge. Nothing is kept between calls, and the current time is passed in, so one call measures
 * each age from the same moment. Missing values become empty cells, and an unparsable definition
 * gives the Name and Age columns.
 */
#include "kube/localapi/table.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tessaly::kube::localapi {

using nlohmann::json;

namespace {

// The value at a column's path (".status.phase", ".spec.items[0].name"); null when there is none.
json At(const json& doc, std::string_view path) {
  // Moves through the document by pointer, so only the value found at the end is copied. For
  // ".spec.items[0].name" the steps are spec, items, index 0, name.
  const json* at = &doc;
  while (!path.empty()) {
    if (path.front() == '.') {
      path.remove_prefix(1);
      continue;
    }
    if (path.front() == '[') {
      const std::size_t close = path.find(']');
      if (close == std::string_view::npos) return nullptr;
      std::size_t index = 0;
      const std::string_view digits = path.substr(1, close - 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // The whole text between the brackets must be a number inside the array's range. "[]", "[*]"
      // and "[-1]" therefore give null, as does an index into something that isn't an array.
      if (ec != std::errc() || end != digits.data() + digits.size() || !at->is_array() ||
          index >= at->size()) {
        return nullptr;
      }
      at = &(*at)[index];
      path.remove_prefix(close + 1);
      continue;
    }
    const std::size_t end = path.find_first_of(".[");
    const std::string key(path.substr(0, end));
    // The separator stays at the front of the rest, so the next turn can tell a member from an
    // index.
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return *at;
}

std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  std::tm tm{};
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 6) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0: "2024-03-05T..." becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  const std::time_t t = timegm(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

struct Column {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  std::string path;
  int priority = 0;
};

std::vector<Column> ColumnsOf(const json& crd, std::string_view version) {
  std::vector<Column> out;
  const json versions = crd.value(json::json_pointer("/spec/versions"), json::array());
  for (const json& v : versions) {
    if (!v.is_object() || v.value("name", "") != version) continue;
    const json columns = v.value("additionalPrinterColumns", json::array());
    if (!columns.is_array()) break;
    for (const json& c : columns) {
      if (!c.is_object()) continue;
      Column col;
      col.name = c.value("name", "");
      col.type = c.value("type", "string");
      col.format = c.value("format", "");
      col.description = c.value("description", "");
      col.path = c.value("jsonPath", "");
      // Taken as json first, so a priority of another type falls back to 0 instead of throwing in
      // the conversion.
      const json priority = c.value("priority", json(0));
      col.priority = priority.is_number_integer() ? priority.get<int>() : 0;
      if (!col.name.empty() && !col.path.empty()) out.push_back(std::move(col));
    }
  }
  // Reached when the version isn't found, declares no columns, or has none with both a name and a
  // path.
  if (out.empty()) {
    out.push_back({"Age", "date", "", "The time since the object was created.",
                   ".metadata.creationTimestamp", 0});
  }
  return out;
}

json Cell(const json& value, const Column& column, std::chrono::system_clock::time_point now) {
  if (value.is_null()) return "";
  if (column.type == "date") {
    if (!value.is_string()) return "";
    const std::optional<std::chrono::system_clock::time_point> t =
        ParseTime(value.get<std::string>());
    if (!t) return "";
    return HumanAge(std::chrono::duration_cast<std::chrono::seconds>(now - *t));
  }
  // Objects and arrays become their JSON text in one cell; numbers, booleans and strings keep
  // their JSON type.
  if (value.is_structured()) return value.dump();
  return value;
}

}  // namespace

// A case-sensitive search of the whole header, so one entry with "as=Table" is enough in a list of
// several types.
bool WantsTable(std::string_view accept) { return accept.find("as=Table") != std::string::npos; }

// Names must match exactly, and an empty value counts as absent. WatchStream::Open turns nullopt
// into kMetadata.
std::optional<RowObject> ParseRowObject(std::optional<std::string_view> value) {
  if (!value || value->empty() || *value == "Metadata") return RowObject::kMetadata;
  if (*value == "Object") return RowObject::kObject;
  if (*value == "None") return RowObject::kNone;
  return std::nullopt;
}

std::string HumanAge(std::chrono::seconds age) {
  // A time ahead of `now` gives a negative age, shown as "0s".
  const long long s = std::max<long long>(age.count(), 0);
  const auto two = [](long long big, const char* big_unit, long long small,
                      const char* small_unit) {
    std::string out = std::to_string(big) + big_unit;
    // A zero remainder is left out: 120 seconds is "2m", 150 is "2m30s".
    if (small > 0) out += std::to_string(small) + small_unit;
    return out;
  };
  // A year is a flat 365 days, so 800 days print as "2y70d".
  constexpr long long kMinute = 60, kHour = 3600, kDay = 86400, kYear = 365 * kDay;
  // The limits are tested in rising order, each relying on the ones before. A unit starts at two
  // or three of its own, so 119 seconds stay "119s" and 179 minutes stay "179m"; 11100 seconds
  // give "3h5m".
  if (s < 2 * kMinute) return std::to_string(s) + "s";
  if (s < 10 * kMinute) return two(s / kMinute, "m", s % kMinute, "s");
  if (s < 3 * kHour) return std::to_string(s / kMinute) + "m";
  if (s < 8 * kHour) return two(s / kHour, "h", s % kHour / kMinute, "m");
  if (s < 2 * kDay) return std::to_string(s / kHour) + "h";
  if (s < 8 * kDay) return two(s / kDay, "d", s % kDay / kHour, "h");
  if (s < 2 * kYear) return std::to_string(s / kDay) + "d";
  if (s < 8 * kYear) return two(s / kYear, "y", s % kYear / kDay, "d");
  return std::to_string(s / kYear) + "y";
}

std::string TableDocument(std::string_view definition, std::string_view version,
                          const TablePage& page, RowObject row_object,
                          std::chrono::system_clock::time_point now) {
  const std::vector<std::string>& items = page.items;
  // With exceptions off, bad JSON yields a discarded value, which is_object() rejects.
  const json crd = json::parse(definition, nullptr, false);
  const std::vector<Column> columns = ColumnsOf(crd.is_object() ? crd : json::object(), version);
  json definitions = json::array();
  definitions.push_back({{"name", "Name"},
                         {"type", "string"},
                         {"format", "name"},
                         {"description", "The object's name."},
                         {"priority", 0}});
  for (const Column& c : columns) {
    definitions.push_back({{"name", c.name},
                           {"type", c.type},
                           {"format", c.format},
                           {"description", c.description},
                           {"priority", c.priority}});
  }
  json rows = json::array();
  for (const std::string& item : items) {
    const json doc = json::parse(item, nullptr, false);
    // An item that isn't a JSON object is skipped, so there can be fewer rows than items.
    if (!doc.is_object()) continue;
    json cells = json::array();
    cells.push_back(doc.value(json::json_pointer("/metadata/name"), ""));
    // Cells are matched to columnDefinitions by position: both start with the name and then follow
    // `columns` in the same order.
    for (const Column& c : columns) cells.push_back(Cell(At(doc, c.path), c, now));
    json row = {{"cells", std::move(cells)}};
    // kNone matches neither branch, so the row has no "object" member at all.
    if (row_object == RowObject::kObject) {
      row["object"] = doc;
    } else if (row_object == RowObject::kMetadata) {
      row["object"] = {{"kind", "PartialObjectMetadata"},
                       {"apiVersion", "meta.k8s.io/v1"},
                       {"metadata", doc.value("metadata", json::object())}};
    }
    rows.push_back(std::move(row));
  }
  json meta = {{"resourceVersion", page.resource_version}};
  // The member is left out when there is no further page; a watch event's table passes an empty
  // token.
  if (!page.continue_token.empty()) meta["continue"] = page.continue_token;
  return json{{"kind", "Table"},
              {"apiVersion", "meta.k8s.io/v1"},
              {"metadata", std::move(meta)},
              {"columnDefinitions", std::move(definitions)},
              {"rows", std::move(rows)}}
      .dump();
}

}  // namespace tessaly::kube::localapi
