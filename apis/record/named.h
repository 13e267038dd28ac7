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

// The first element from `first` to `last` named `name`, or nullptr.
template <class It>
auto* FindNamedIn(It first, It last, std::string_view name) {
  decltype(NamedElement(*first)) found = nullptr;
  for (; first != last; ++first) {
    auto* named = NamedElement(*first);
    if (named != nullptr && named->name == name) {
      found = named;
      break;
    }
  }
  return found;
}

}  // namespace detail

// The first element of `list` named `name`, or nullptr; const when the list is.
template <class List>
auto* FindByName(List& list, std::string_view name) {
  return detail::FindNamedIn(list.begin(), list.end(), name);
}

// The last element of `list` named `name`, or nullptr: where a later entry of a name overrides
// an earlier one. Const when the list is.
template <class List>
auto* FindLastByName(List& list, std::string_view name) {
  return detail::FindNamedIn(list.rbegin(), list.rend(), name);
}

}  // namespace tessaly::record
