#include "utils/objerror/objerror.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/object/object.h"
#include "valuepath/valuepath.h"

namespace tessaly::objerror {

Error NotSingleResult(const kube::List& list) {
  std::string text;
  if (Error err = list.MarshalJson(text)) return err;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  std::vector<std::string> names;
  std::string kind;
  // The engine writes a list without items as null.
  if (auto items = doc.find("items"); items != doc.end() && items->is_array()) {
    for (nlohmann::json& item : *items) {
      const valuepath::Context ctx(std::move(item));
      names.push_back(ctx.String(".metadata.name"));
      kind = ctx.String(".kind");
    }
  }
  std::sort(names.begin(), names.end());
  return Errorf("%w: too many %s found: %v", ErrExpectedExactlyOneResult, kind, names);
}

Error NewObjectError(std::string_view verb, const kube::Object& object, const Error& cause) {
  const object::ObjectIds ids = object::Identifiers(object);
  return Errorf("%s %s \"%s\": %w", verb, ids.kind, ids.namespace_ + "/" + ids.name, cause);
}

Error JoinErrors(const Error& first, const Error& second) {
  return Error::Wrap(first.Message() + "\n" + second.Message(), {first, second});
}

}  // namespace tessaly::objerror
