/*
 * Joins errors into one flat list and reads such a list back: Append gathers members through
 * Collect, then returns no error, the single member or a new multiError.
 */
#include "errlist/errlist.h"

#include <string>

namespace tessaly::errlist {

namespace {

void Collect(std::vector<Error>& members, const Error& err) {
  if (!err) return;
  // Payload looks at err itself, while As in Errors also follows wrapping, so a wrapped list stays
  // one member here and keeps its prefix.
  if (const multiError* multi = err.Payload<multiError>()) {
    members.insert(members.end(), multi->Errors().begin(), multi->Errors().end());
  } else {
    members.push_back(err);
  }
}

}  // namespace

std::vector<Error> Errors(const Error& err) {
  const multiError* multi = As<multiError>(err);
  if (multi == nullptr) return {};
  return {multi->Errors().begin(), multi->Errors().end()};
}

Error Append(const Error& err, std::span<const Error> errs) {
  std::vector<Error> members;
  Collect(members, err);
  for (const Error& e : errs) Collect(members, e);
  if (members.empty()) return Error();
  if (members.size() == 1) return members.front();
  std::string texts;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) texts += ", ";
    texts += members[i].Message();
  }
  std::string message = Sprintf("%d errors: %s", members.size(), texts);
  return Error::WithPayload(std::move(message), multiError(std::move(members)));
}

}  // namespace tessaly::errlist
