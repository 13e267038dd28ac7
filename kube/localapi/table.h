// The table form of a list or an object (meta.k8s.io/v1 Table), which kubectl asks for to print
// the columns a CustomResourceDefinition declares (additionalPrinterColumns of the served
// version): Name first, then each column's value at its JSON path (dotted members and [n]
// indexes); a "date" column shows the time since the value as kubectl prints ages ("45s", "3m",
// "2d"), a missing value is empty. Without columns, the table is Name and Age.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::kube::localapi {

// Whether an Accept header asks for the table form.
bool WantsTable(std::string_view accept);

// What each row carries beside its cells (the includeObject parameter): the object's metadata
// (the default), the object, or nothing.
enum class RowObject { kMetadata, kObject, kNone };
// The includeObject parameter ("Metadata", "Object", "None"; absent: Metadata); nullopt for any
// other value.
std::optional<RowObject> ParseRowObject(std::optional<std::string_view> value);

// The objects a table shows (JSON documents) and the list metadata it carries.
struct TablePage {
  const std::vector<std::string>& items;
  std::string_view resource_version;
  std::string_view continue_token;
};

// The table of a page's items by the columns of `definition` (the stored
// CustomResourceDefinition, JSON) for its version `version`; the page's resource version and
// continue token go into the table's metadata.
std::string TableDocument(std::string_view definition, std::string_view version,
                          const TablePage& page, RowObject row_object,
                          std::chrono::system_clock::time_point now);

// A duration as kubectl prints ages: seconds below two minutes, then minutes, hours and days,
// with the next smaller unit while the larger is small.
std::string HumanAge(std::chrono::seconds age);

}  // namespace tessaly::kube::localapi
