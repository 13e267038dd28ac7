// The deep-merge engine: merges a source value into a destination value of the same type,
// recursively, choosing a merge function for every value by its exact type, by an interface it
// implements, by its kind, or a default. Everything type-specific comes in through the options.
//
//   structmerge::Options opts = structmerge::NewOptions();
//   opts.mergeFuncs->typeFuncs[typeid(record::List<Opt<KeyValue>>)] = mergeSliceByField("Key");
//   Error err = structmerge::Merge(&dst, src, &opts);
//
// Values are seen through type descriptions (`TypeInfo`) made from the records' field tables
// (describe_impl.h): texts, named strings, numbers and booleans are scalars; `Bytes` and `RawJson`
// byte strings (distinct types); records; `List`/`std::vector` lists; `Map`/`std::map` maps;
// `Opt<T>` and `std::optional<T>` references; decoded JSON (pod and service templates) dynamic
// values. `Quantity` and `Time` are records with hidden members (indivisible); `IntOrString` is a
// record of its parts. An embedded record is a field named after its type whose fields also count
// as the outer record's own when a field is looked up by name.
//
// Absent (never overrides, always taken over): a null reference, an absent list or map, an absent
// byte string, a JSON null, a missing map entry. An empty text, 0, false, a record of zeros and a
// present empty list or map are values.
//
// A merge function works in place: it leaves the merged value in the destination and never
// changes the source. The first error ends the merge; the destination may then be partly merged.
// Decoded JSON merges as dynamic values: objects key by key, lists by the list rule, other values
// by the scalar rule (whole and fractional numbers are one type); a `JsonShape` given for a
// template names the members that hold keyed lists, int-or-string values and quantities.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::structmerge {

enum class Kind : std::uint8_t { kScalar, kBytes, kRecord, kMap, kList, kReference, kDynamic };

struct TypeInfo;
struct JsonShape;
struct Options;

// A value under merge: its type, where it is (nullptr: no value at all, as a missing map entry)
// and, inside decoded JSON, the shape of the template at this place (or nullptr).
struct Value {
  const TypeInfo* type = nullptr;
  void* ptr = nullptr;
  const JsonShape* shape = nullptr;
};
struct ConstValue {
  const TypeInfo* type = nullptr;
  const void* ptr = nullptr;
  const JsonShape* shape = nullptr;
};

struct FieldDesc {
  std::string_view name;  // the declared name ("Name"; an embedded record: its type's name)
  const TypeInfo* type = nullptr;
  bool embedded = false;  // an embedded record: its fields count as the outer record's own
  void* (*get)(void* record) = nullptr;
  const void* (*cget)(const void* record) = nullptr;
};

// What the engine knows of a type. The function pointers that do not apply to a kind are null.
struct TypeInfo {
  std::type_index id = typeid(void);
  std::string name;
  Kind kind = Kind::kScalar;
  bool hidden = false;  // a record with hidden members: indivisible

  bool (*absent)(const void*) = nullptr;
  bool (*zero)(const void*) = nullptr;
  bool (*equal)(const void*, const void*) = nullptr;  // deep: a null list differs from an empty one
  void (*assign)(void* dst, const void* src) = nullptr;
  const std::string* (*text)(const void*) = nullptr;  // texts and named strings

  const TypeInfo* (*elem)() = nullptr;  // referenced type, list element, map value
  // kReference: the referenced value (nullptr when null); make it present.
  void* (*deref)(void*) = nullptr;
  const void* (*cderef)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
  // kList
  std::size_t (*size)(const void*) = nullptr;
  void* (*at)(void*, std::size_t) = nullptr;
  const void* (*cat)(const void*, std::size_t) = nullptr;
  void (*push)(void* list, const void* element) = nullptr;
  // kMap
  std::vector<std::string> (*keys)(const void*) = nullptr;
  void* (*find)(void*, const std::string&) = nullptr;
  const void* (*cfind)(const void*, const std::string&) = nullptr;
  void (*insert)(void* map, const std::string& key, const void* value) = nullptr;
  void (*erase)(void* map, const std::string& key) = nullptr;
  // kRecord, in declaration order
  std::vector<FieldDesc> fields;
  // kDynamic: the decoded JSON held (nlohmann::json*), created null when there is none.
  void* (*held)(void*) = nullptr;
  const void* (*cheld)(const void*) = nullptr;

  // The field of that declared name, also one reached through embedded records; FieldOf gives it
  // in a record of this type (nullptr for a null record or no such field).
  const FieldDesc* FindField(std::string_view field_name) const;
  const void* FieldOf(const void* record, std::string_view field_name) const;
  void* FieldOf(void* record, std::string_view field_name) const;
};

// The description of T (defined in describe_impl.h, instantiated once per merged type with
// TESSALY_STRUCTMERGE_INSTANTIATE).
template <class T>
const TypeInfo& TypeOf();

// Merges src into dst, leaving the merged value in dst; an error or nothing.
using MergeFunc = std::function<Error(const Value& dst, const ConstValue& src, const Options&)>;

// An interface: a test on the type description.
struct InterfaceFunc {
  std::string name;
  std::function<bool(const TypeInfo&)> implemented_by;
  MergeFunc func;
};

struct funcSelector {
  std::map<std::type_index, MergeFunc> typeFuncs;
  std::vector<InterfaceFunc> interfaceFuncs;
  std::map<Kind, MergeFunc> kindFuncs;
  MergeFunc defaultFunc;

  // The merge function for a value of this type (held by the selector or the engine).
  const MergeFunc& getFunc(const TypeInfo& type) const;
};

struct Options {
  bool Overwrite = false;
  bool IgnoreEmpty = false;
  bool ErrorOnUnexported = false;
  std::shared_ptr<funcSelector> mergeFuncs;
  const void* Context = nullptr;  // carried for merge functions
};

// Overwrite on, the others off; byte strings to mergeBytes; maps, lists, records and references to
// mergeMap, mergeSlice, mergeStruct and mergePtr; defaultMergeFunc as the default.
Options NewOptions();

// The dispatcher: src absent keeps dst, dst absent takes src, dynamic values merge by what they
// hold ("Types do not match: %v, %v"), then the function chosen for the type.
Error MergeValue(const Value& dst, const ConstValue& src, const Options& opts);

// Merges src into *dst; absent options are the defaults. "target can not be zero value" for a null
// destination; a null source leaves the destination unchanged.
Error MergeErased(const Value& dst, const ConstValue& src, const Options* opts);

template <class T>
Error Merge(T* dst, const T& src, const Options* opts = nullptr) {
  return MergeErased(Value{&TypeOf<T>(), dst}, ConstValue{&TypeOf<T>(), &src}, opts);
}
template <class T>
Error Merge(T* dst, const T* src, const Options* opts = nullptr) {
  return MergeErased(Value{&TypeOf<T>(), dst}, ConstValue{&TypeOf<T>(), src}, opts);
}

// The merge functions, for option tables.
Error defaultMergeFunc(const Value& dst, const ConstValue& src, const Options& opts);
Error mergeBytes(const Value& dst, const ConstValue& src, const Options& opts);
Error mergeMap(const Value& dst, const ConstValue& src, const Options& opts);
Error mergeSlice(const Value& dst, const ConstValue& src, const Options& opts);
Error mergeStruct(const Value& dst, const ConstValue& src, const Options& opts);
Error mergePtr(const Value& dst, const ConstValue& src, const Options& opts);
// Lists of records (or of references to records) entry by entry by the key field of that declared
// name; a null source element is skipped, a null destination element never matches.
MergeFunc mergeSliceByField(std::string field);
Error mergeSliceByIndex(const Value& dst, const ConstValue& src, const Options& opts);

// The scalar rule as a test: whether src replaces dst.
bool ScalarTakesSource(const ConstValue& src, const Options& opts);

// The places of a decoded-JSON template that need more than the dynamic rules.
struct JsonShape {
  enum class Rule : std::uint8_t { kDynamic, kKeyed, kIntOrString, kQuantity };
  Rule rule = Rule::kDynamic;
  std::string key;  // kKeyed: the JSON member that identifies a list element
  // Shapes of an object's members (for a keyed list: of every element's members).
  std::map<std::string, std::shared_ptr<const JsonShape>> members;
  // The shape of every member of an object whose keys are free (resource limits).
  std::shared_ptr<const JsonShape> values;
};

// A merge function for a decoded-JSON template type that merges it with this shape.
MergeFunc MergeJsonShaped(std::shared_ptr<const JsonShape> shape);

}  // namespace tessaly::structmerge
