// The checks of runtime_test_util.h (ExpectDeepCopy, ExpectBadInputHandled) as templates, for the
// test library's units that compile them for the package's records (record_checks_*.cpp).
#pragma once

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "apis/proto/proto.h"
#include "apis/service/v1/runtime_test_util.h"
#include "apis/textform/textform.h"

namespace tessaly::service::v1::testing {

// ---- sharing ------------------------------------------------------------------------------------

// Adds to `shared` the path of every changeable part (list, map entry, optional record, byte
// buffer, decoded JSON) that a and b hold at the same address.
template <class M>
void FindShared(const M& a, const M& b, const std::string& path, std::vector<std::string>& shared);

// Walks the field table of T and hands each pair of fields to FindShared, which comes back here
// for nested records. The two templates call each other, hence the declaration of FindShared
// above. The first item of a list kind gets the path of its record followed by ".Items[0]".
template <record::Record T>
void FindSharedFields(const T& a, const T& b, const std::string& path,
                      std::vector<std::string>& shared) {
  record::ForEachField<T>([&](const auto& entry) {
    using E = std::remove_cvref_t<decltype(entry)>;
    std::string name;
    if constexpr (record::kIsEmbed<E>) {
      name = std::string(entry.Name());
    } else {
      name = std::string(entry.info.name);
    }
    FindShared(entry.Get(a), entry.Get(b), path + "." + name, shared);
  });
}

template <class M>
void FindShared(const M& a, const M& b, const std::string& path, std::vector<std::string>& shared) {
  // The kind is fixed at compile time, and the branches not taken are discarded, so each may use
  // members that only its own types have. Kinds without a branch, such as plain values, report
  // nothing.
  constexpr record::Kind kind = record::KindOf<M>();
  using record::Kind;
  if constexpr (kind == Kind::kBytes || kind == Kind::kRawJson) {
    // Empty buffers are skipped: two of them may both give a null address without sharing storage.
    // The list branch guards its data() comparison for the same reason.
    if (!a.empty() && a.bytes().data() == b.bytes().data()) shared.push_back(path);
  } else if constexpr (kind == Kind::kRecord) {
    FindSharedFields(a, b, path, shared);
  } else if constexpr (kind == Kind::kOptRecord) {
    // Without has_value() two absent records would compare as equal null pointers and be reported.
    if (a.has_value() && a.get() == b.get()) shared.push_back(path);
    if constexpr (record::Record<typename M::value_type>) {
      if (a.has_value() && b.has_value()) FindSharedFields(*a, *b, path, shared);
    }
  } else if constexpr (kind == Kind::kList) {
    if (!a.empty() && a.data() == b.data()) shared.push_back(path);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      FindShared(a[i], b[i], path + "[" + std::to_string(i) + "]", shared);
    }
  } else if constexpr (kind == Kind::kMap) {
    auto ia = a.begin();
    auto ib = b.begin();
    // Entries are paired by position, not by key, so both maps must iterate in the same order.
    // Surplus entries are ignored here; ExpectDeepCopy notices them when it compares the JSON
    // forms.
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
      const std::string at = path + "[" + ia->first + "]";
      if (&ia->second == &ib->second) shared.push_back(at);
      FindShared(ia->second, ib->second, at, shared);
    }
  } else if constexpr (kind == Kind::kCustom) {
    if constexpr (std::is_base_of_v<record::JsonValue, M>) {
      if (!a.IsNull() && &a.Get() == &b.Get()) shared.push_back(path);
    }
  }
}

template <class T>
void ExpectDeepCopy(const T& source) {
  const T copy(source);
  std::vector<std::string> shared;
  FindSharedFields(source, copy, std::string(record::Reflect<T>::kName), shared);
  // Comparing with an empty vector, rather than testing empty(), makes a failure print the shared
  // paths.
  EXPECT_EQ(shared, std::vector<std::string>{});
  EXPECT_EQ(Json(copy), Json(source));
  auto a = proto::Marshal(source);
  auto b = proto::Marshal(copy);
  // A record that holds a template fails to marshal. Its copy must then fail too, and the JSON
  // comparison above is what checks the content.
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_EQ(Hex(*a), Hex(*b));
  }
  // Copying over a target that held other content leaves no trace of it.
  T target = source;
  target = T();
  target = source;
  EXPECT_EQ(Json(target), Json(source));
}

// ---- bad input ----------------------------------------------------------------------------------

template <class T>
void ExpectBadInputHandled(const T& good) {
  // The results are dropped because only returning matters. It also runs after a failed decode, so
  // a half-filled record must still be encodable and printable.
  auto after = [](const T& v) {
    (void)record::json::Marshal(v);
    (void)proto::Marshal(v);
    (void)textform::String(v);
  };
  const std::string json = Json(good);
  for (std::size_t n = 0; n < json.size(); ++n) {
    T v;
    // A record's JSON is one object, so every cut, the empty text included, lacks the closing
    // brace and must give an error.
    EXPECT_TRUE(record::json::Unmarshal(std::string_view(json).substr(0, n), v)) << n;
    after(v);
  }
  // The fixed seed repeats the same damage in each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    std::string text = json;
    // The literal holds 11 characters, so the index runs from 0 to 10 and never picks the
    // terminating zero. The text must not be empty, as its size is the divisor.
    for (int i = 0; i < 2; ++i) text[rng() % text.size()] = "{}[]\":,n0 x"[rng() % 11];
    T v;
    (void)record::json::Unmarshal(text, v);
    after(v);
  }
  auto bytes = proto::Marshal(good);
  if (!bytes) return;  // held templates have no protobuf form
  // No error is demanded for these prefixes: a cut between two fields leaves a valid, shorter
  // message.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    T v;
    (void)proto::Unmarshal(std::string_view(*bytes).substr(0, n), v);
    after(v);
  }
  for (int round = 0; round < 1500; ++round) {
    std::string b = *bytes;
    for (int i = 0; i < 3; ++i) b[rng() % b.size()] = static_cast<char>(rng());
    T v;
    (void)proto::Unmarshal(b, v);
    after(v);
  }
}

}  // namespace tessaly::service::v1::testing
