// The templates of peer_test_util.h: the bridge between our records and libprotobuf's dynamic
// messages, folding over the field tables, so every record kind can be handed over: texts, numbers,
// booleans, optional scalars, bytes and raw values, records held by value or optional, the
// Kubernetes meta types with Time and Quantity, lists and maps of all of them. Values held as
// decoded JSON (pod and service templates) have no protobuf form and must be absent.
//
// The service package's records are compiled once in its test library (peer_test_util.cpp); a test
// of another package includes this header to check its own records.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apis/compare/compare.h"
#include "apis/meta/v1/quantity.h"
#include "apis/meta/v1/time.h"
#include "apis/proto/proto.h"
#include "apis/proto/test_util.h"
#include "apis/record/json_value.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/peer_test_util.h"

namespace tessaly::service::v1::testing {

// Declared ahead because the helpers below and this template call each other: a record's field may
// be a record again, and the helpers could not find the name otherwise.
template <class T>
void ToDynamic(const T& v, pb::Message& m);
// The counterpart for reading. The text in where is the path to the value so far; field names,
// list indexes and map keys are added on the way down, so a failure names the nested value.
template <class T>
void ExpectSame(const T& v, const pb::Message& m, const std::string& where);

namespace peer_detail {

using record::Kind;
using record::KindOf;

// Picks out the types that have no protobuf form. They fail when a value is met and not when
// compiled, so a record with such a field can still be checked while the field is absent.
template <class M>
inline constexpr bool kJsonHeld = std::is_base_of_v<record::JsonValue, M>;

// Gives nullptr for a number the descriptor lacks. ToDynamic and ExpectSame test for that with
// numbers from the field tables; the other callers pass the fixed numbers of Quantity, Time and
// map entries.
inline const pb::FieldDescriptor* FieldOf(const pb::Message& m, int number) {
  return m.GetDescriptor()->FindFieldByNumber(number);
}

// A message value (record, Quantity, Time) into a dynamic message.
template <class X>
void MessageToDynamic(const X& v, pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  if constexpr (std::is_same_v<X, meta::v1::Quantity>) {
    // A Quantity travels as its text in field 1, so both sides compare the string and not a
    // number.
    r->SetString(&m, FieldOf(m, 1), v.String());
  } else if constexpr (std::is_same_v<X, meta::v1::Time>) {
    if (v.IsZero()) return;  // the zero time is an empty message
    r->SetInt64(&m, FieldOf(m, 1), v.UnixSeconds());
    r->SetInt32(&m, FieldOf(m, 2), v.Nanos());
  } else if constexpr (kJsonHeld<X>) {
    ADD_FAILURE() << "a value held as JSON has no protobuf form";
  } else {
    ToDynamic(v, m);
  }
}

template <class X>
void ExpectMessage(const X& v, const pb::Message& m, const std::string& where) {
  // The branches mirror those of MessageToDynamic; a type given a special form there needs the
  // same form here, or it falls through to ExpectSame and its field table.
  const pb::Reflection* r = m.GetReflection();
  if constexpr (std::is_same_v<X, meta::v1::Quantity>) {
    EXPECT_EQ(r->GetString(m, FieldOf(m, 1)), v.String()) << where;
  } else if constexpr (std::is_same_v<X, meta::v1::Time>) {
    // Missing seconds count as 0, which lets the zero time match a message with nothing in it.
    const std::int64_t seconds = r->HasField(m, FieldOf(m, 1)) ? r->GetInt64(m, FieldOf(m, 1)) : 0;
    if (v.IsZero()) {
      EXPECT_EQ(seconds, 0) << where << ": the zero time is an empty message";
    } else {
      EXPECT_EQ(seconds, v.UnixSeconds()) << where;
      EXPECT_EQ(r->GetInt32(m, FieldOf(m, 2)), v.Nanos()) << where;
    }
  } else if constexpr (kJsonHeld<X>) {
    ADD_FAILURE() << where << ": a value held as JSON has no protobuf form";
  } else {
    ExpectSame(v, m, where);
  }
}

// True for values that need a submessage. Optional records are a kind of their own and give false,
// so callers unwrap them first and ask again about the inner type.
template <class M>
constexpr bool IsMessage() {
  constexpr Kind kind = KindOf<M>();
  return kind == Kind::kRecord || kind == Kind::kCustom;
}

// A scalar (text, number, boolean, bytes) into a field, a list element or a map entry field.
template <class M>
void SetScalar(pb::Message& m, const pb::FieldDescriptor* fd, const M& v) {
  // Each kind is paired with the setter of the same C++ type. Reflection ends the program when
  // setter and field type disagree, so a field table that differs from the descriptor cannot pass
  // unnoticed.
  const pb::Reflection* r = m.GetReflection();
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    r->SetString(&m, fd, record::TextOf(v));
  } else if constexpr (kind == Kind::kBool) {
    r->SetBool(&m, fd, v);
  } else if constexpr (kind == Kind::kInt32) {
    r->SetInt32(&m, fd, v);
  } else if constexpr (kind == Kind::kUint32) {
    r->SetUInt32(&m, fd, v);
  } else if constexpr (kind == Kind::kInt64) {
    r->SetInt64(&m, fd, v);
  } else if constexpr (kind == Kind::kUint64) {
    r->SetUInt64(&m, fd, v);
  } else if constexpr (kind == Kind::kBytes || kind == Kind::kRawJson) {
    // Reflection uses the string setter for both string and bytes fields, so raw JSON needs no
    // case of its own.
    r->SetString(&m, fd, v.bytes());
  } else {
    // The condition depends on M, so it fires only when an unsupported type reaches this branch
    // and not whenever the template is parsed.
    static_assert(sizeof(M) == 0, "not a scalar");
  }
}

template <class M>
void ExpectScalar(const pb::Message& m, const pb::FieldDescriptor* fd, const M& v,
                  const std::string& where) {
  // A getter returns the default for an unset field, so an empty text or a 0 that was never
  // written still compares equal. Where presence matters, ExpectField tests it before coming here.
  const pb::Reflection* r = m.GetReflection();
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    EXPECT_EQ(r->GetString(m, fd), record::TextOf(v)) << where;
  } else if constexpr (kind == Kind::kBool) {
    EXPECT_EQ(r->GetBool(m, fd), v) << where;
  } else if constexpr (kind == Kind::kInt32) {
    EXPECT_EQ(r->GetInt32(m, fd), v) << where;
  } else if constexpr (kind == Kind::kUint32) {
    EXPECT_EQ(r->GetUInt32(m, fd), v) << where;
  } else if constexpr (kind == Kind::kInt64) {
    EXPECT_EQ(r->GetInt64(m, fd), v) << where;
  } else if constexpr (kind == Kind::kUint64) {
    EXPECT_EQ(r->GetUInt64(m, fd), v) << where;
  } else if constexpr (kind == Kind::kBytes || kind == Kind::kRawJson) {
    EXPECT_EQ(r->GetString(m, fd), v.bytes()) << where;
  } else {
    static_assert(sizeof(M) == 0, "not a scalar");
  }
}

template <class M>
void SetField(pb::Message& m, const pb::FieldDescriptor* fd, const M& v) {
  const pb::Reflection* r = m.GetReflection();
  constexpr Kind kind = KindOf<M>();
  if constexpr (IsMessage<M>()) {
    // MutableMessage marks the field as present even if nothing is then set in it. That matches
    // our encoding, which writes an empty record held by value with length 0, such as 0a 00.
    MessageToDynamic(v, *r->MutableMessage(&m, fd));
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    // An empty optional must return before MutableMessage or a setter is called, since either
    // could make the field present.
    if (!v.has_value()) return;
    if constexpr (IsMessage<typename M::value_type>()) {
      MessageToDynamic(*v, *r->MutableMessage(&m, fd));
    } else {
      SetScalar(m, fd, *v);
    }
  } else if constexpr (kind == Kind::kList) {
    using E = typename M::value_type;
    for (const E& e : v) {
      if constexpr (KindOf<E>() == Kind::kString) {
        r->AddString(&m, fd, record::TextOf(e));
      } else if constexpr (KindOf<E>() == Kind::kOptRecord) {
        pb::Message* element = r->AddMessage(&m, fd);
        // The element is added before the test, so a null one still takes its place as an empty
        // message and later elements keep their index.
        if (e.has_value()) MessageToDynamic(*e, *element);
      } else {
        MessageToDynamic(e, *r->AddMessage(&m, fd));
      }
    }
  } else if constexpr (kind == Kind::kMap) {
    using V = typename M::mapped_type;
    // Reflection shows a map as a repeated field of entry messages, with the key in field 1 and
    // the value in field 2.
    for (const auto& [key, value] : v) {
      pb::Message* entry = r->AddMessage(&m, fd);
      entry->GetReflection()->SetString(entry, FieldOf(*entry, 1), key);
      const pb::FieldDescriptor* vfd = FieldOf(*entry, 2);
      if constexpr (KindOf<V>() == Kind::kOptRecord) {
        if (value.has_value())
          MessageToDynamic(*value, *entry->GetReflection()->MutableMessage(entry, vfd));
      } else if constexpr (IsMessage<V>()) {
        MessageToDynamic(value, *entry->GetReflection()->MutableMessage(entry, vfd));
      } else {
        // Set even when empty, so that an entry such as "k" with "" has its value field, as in our
        // own bytes.
        SetScalar(*entry, vfd, value);
      }
    }
  } else {
    SetScalar(m, fd, v);
  }
}

template <class M>
void ExpectField(const pb::Message& m, const pb::FieldDescriptor* fd, const M& v,
                 const std::string& where) {
  const pb::Reflection* r = m.GetReflection();
  constexpr Kind kind = KindOf<M>();
  if constexpr (IsMessage<M>()) {
    EXPECT_TRUE(r->HasField(m, fd)) << where << ": a value held by value is always written";
    ExpectMessage(v, r->GetMessage(m, fd), where);
  } else if constexpr (kind == Kind::kOptScalar || kind == Kind::kOptRecord) {
    // Presence comes first because the getters cannot tell an absent value from a present 0. A
    // failed ASSERT leaves only this function, so the record's other fields are still compared.
    ASSERT_EQ(r->HasField(m, fd), v.has_value()) << where;
    if (!v.has_value()) return;
    if constexpr (IsMessage<typename M::value_type>()) {
      ExpectMessage(*v, r->GetMessage(m, fd), where);
    } else {
      ExpectScalar(m, fd, *v, where);
    }
  } else if constexpr (kind == Kind::kList) {
    using E = typename M::value_type;
    // The sizes must agree before the loop, since reading a repeated element past the end is not
    // allowed.
    ASSERT_EQ(static_cast<std::size_t>(r->FieldSize(m, fd)), v.size()) << where;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string at = where + "[" + std::to_string(i) + "]";
      const int n = static_cast<int>(i);
      if constexpr (KindOf<E>() == Kind::kString) {
        EXPECT_EQ(r->GetRepeatedString(m, fd, n), record::TextOf(v[i])) << at;
      } else if constexpr (KindOf<E>() == Kind::kOptRecord) {
        const pb::Message& element = r->GetRepeatedMessage(m, fd, n);
        if (v[i].has_value()) {
          ExpectMessage(*v[i], element, at);
        } else {  // a null element travels as a message of length 0
          std::vector<const pb::FieldDescriptor*> set;
          element.GetReflection()->ListFields(element, &set);
          EXPECT_TRUE(set.empty()) << at << ": a null element";
        }
      } else {
        ExpectMessage(v[i], r->GetRepeatedMessage(m, fd, n), at);
      }
    }
  } else if constexpr (kind == Kind::kMap) {
    using V = typename M::mapped_type;
    // Entries are looked up by key because a map field promises no order.
    std::map<std::string, const pb::Message*> got;
    for (int i = 0; i < r->FieldSize(m, fd); ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, fd, i);
      got[entry.GetReflection()->GetString(entry, FieldOf(entry, 1))] = &entry;
    }
    // Equal sizes, together with every key of v being found below, rule out extra keys on the
    // other side.
    ASSERT_EQ(got.size(), v.size()) << where;
    for (const auto& [key, value] : v) {
      const std::string at = where + "[" + key + "]";
      auto it = got.find(key);
      ASSERT_NE(it, got.end()) << at;
      const pb::Message& entry = *it->second;
      const pb::FieldDescriptor* vfd = FieldOf(entry, 2);
      if constexpr (KindOf<V>() == Kind::kOptRecord) {
        ASSERT_EQ(entry.GetReflection()->HasField(entry, vfd), value.has_value()) << at;
        if (value.has_value())
          ExpectMessage(*value, entry.GetReflection()->GetMessage(entry, vfd), at);
      } else if constexpr (IsMessage<V>()) {
        ExpectMessage(value, entry.GetReflection()->GetMessage(entry, vfd), at);
      } else {
        ExpectScalar(entry, vfd, value, at);
      }
    }
  } else {
    ExpectScalar(m, fd, v, where);
  }
}

}  // namespace peer_detail

template <class T>
void ToDynamic(const T& v, pb::Message& m) {
  // The fold visits each entry of T's field table, and SetField comes back here for nested
  // records.
  record::ForEachField<T>([&](const auto& entry) {
    // Number 0 marks an entry without a protobuf field, so there is nothing to set.
    if (entry.info.number == 0) return;
    const pb::FieldDescriptor* fd = peer_detail::FieldOf(m, entry.info.number);
    // This returns from the lambda only: the failing field is skipped and the fold goes on with
    // the next.
    ASSERT_NE(fd, nullptr) << record::Reflect<T>::kName << " field " << entry.info.number;
    peer_detail::SetField(m, fd, entry.Get(v));
  });
}

template <class T>
void ExpectSame(const T& v, const pb::Message& m, const std::string& where) {
  EXPECT_EQ(m.GetDescriptor()->name(), record::Reflect<T>::kName) << where;
  // An unknown field means we wrote a number or wire type the descriptor does not have. Nested
  // records pass through here too, so they get the same check.
  EXPECT_TRUE(m.GetReflection()->GetUnknownFields(m).empty()) << where << ": unknown fields";
  record::ForEachField<T>([&](const auto& entry) {
    if (entry.info.number == 0) return;
    const pb::FieldDescriptor* fd = peer_detail::FieldOf(m, entry.info.number);
    ASSERT_NE(fd, nullptr) << where << " field " << entry.info.number;
    std::string name(entry.info.name);
    // An embedded part gives its name through Name(); if constexpr keeps that call away from plain
    // fields.
    if constexpr (record::kIsEmbed<std::remove_cvref_t<decltype(entry)>>) name = entry.Name();
    peer_detail::ExpectField(m, fd, entry.Get(v), where + "." + name);
  });
}

template <class T>
void CrossCheck(Peer& peer, const T& v, bool same_bytes) {
  using proto::testing::Hex;
  // The record's name doubles as the message name in the peer's package. First our bytes are read
  // by libprotobuf, then its bytes by us, and last our own decoding is encoded again.
  const std::string name(record::Reflect<T>::kName);
  auto ours = proto::Marshal(v);
  ASSERT_TRUE(ours.has_value()) << name << ": " << ours.error().Message();
  auto parsed = peer.New(name);
  ASSERT_NE(parsed, nullptr) << name;
  ASSERT_TRUE(parsed->ParseFromString(*ours)) << name;
  ExpectSame(v, *parsed, name);

  auto built = peer.New(name);
  ToDynamic(v, *built);
  // Key order is needed for the byte comparison: our maps are written in sorted order, while
  // libprotobuf's default order is not fixed.
  const std::string theirs = Deterministic(*built);
  if (same_bytes) {
    EXPECT_EQ(Hex(theirs), Hex(*ours)) << name;
  }
  T from_theirs;
  // Unmarshal returns an error that tests true on failure, so false means it decoded.
  ASSERT_FALSE(proto::Unmarshal(theirs, from_theirs)) << name;
  T from_ours;
  ASSERT_FALSE(proto::Unmarshal(*ours, from_ours)) << name;
  // Compared with from_ours and not with v, because decoding can turn null list elements into
  // present records; both sides here went through the same decoder. Masking is off so that a
  // failure shows the real values.
  EXPECT_EQ(compare::Diff(from_theirs, from_ours, {.mask_secrets = false}),
            std::vector<std::string>{})
      << name;
  // Decoded and encoded again: the same bytes, unless decoding changed the record (null list
  // elements come back as present empty records); from then on the bytes stay.
  const std::string again = *proto::Marshal(from_ours);
  // For example, a null list element is first written with length 0. Once decoded it is present,
  // and if its type embeds a base that is written even when empty, as OperationStatus does with 0a
  // 00, it now takes 2 bytes.
  if (again != *ours) {
    // Different bytes are accepted only if the record really changed; otherwise the encoder would
    // be giving two results for one value.
    EXPECT_NE(compare::Diff(v, from_ours, {.mask_secrets = false}), std::vector<std::string>{})
        << name << ": the same record encoded twice differently";
    // After one round no null elements are left to change, so a second round must reproduce the
    // bytes.
    T twice;
    ASSERT_FALSE(proto::Unmarshal(again, twice)) << name;
    EXPECT_EQ(Hex(*proto::Marshal(twice)), Hex(again)) << name << ": decoded and encoded twice";
  }
}

}  // namespace tessaly::service::v1::testing
