// The one lookup by name in a named list: a list of records with a `name`, or of optional such
// records (an absent element names nothing).
#pragma once

#include <string_view>

namespace tessaly::record {

namespace detail {

template <class E>
auto* NamedElement(E& element) {
  if constexpr (requires { element.has_value(); }) {
    return element.has_value() ? &*element : nullptr;
  } else {
    return &element;
  }
}

}  // namespace detail

// The first element of `list` named `name`, or nullptr; const when the list is.
template <class List>
auto* FindByName(List& list, std::string_view name) {
  decltype(detail::NamedElement(*list.begin())) found = nullptr;
  for (auto& element : list) {
    auto* named = detail::NamedElement(element);
    if (named != nullptr && named->name == name) {
      found = named;
      break;
    }
  }
  return found;
}

}  // namespace tessaly::record
