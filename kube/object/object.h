// Kubernetes objects and lists as the platform layer sees them: type and object (or list) metadata,
// an independent copy (`Clone`), the JSON form in and out. Concrete kinds are records (field
// tables, apis/record) that derive from ObjectBase<T> or ListBase<T, Item> and from their metadata
// records:
//
//   struct ConfigMap : kube::ObjectBase<ConfigMap>, meta::v1::TypeMeta, meta::v1::ObjectMeta { ...
//   };
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "apis/meta/v1/meta.h"
#include "apis/record/json.h"
#include "utils/error/error.h"

namespace tessaly::kube {

struct GroupVersion {
  std::string group;  // empty for the core group
  std::string version;

  // "group/version", or the version alone for the core group.
  std::string String() const;
  // The inverse of String(); a text without "/" is a version of the core group.
  static GroupVersion Parse(std::string_view api_version);
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion GetGroupVersion() const { return {group, version}; }
  std::string ApiVersion() const { return GetGroupVersion().String(); }
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  // "group/version, Kind=kind", as registry messages name it.
  std::string String() const;
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// Set and read the group, version and kind held in type metadata.
GroupVersionKind KindOf(const meta::v1::TypeMeta& type);
void SetKind(meta::v1::TypeMeta& type, const GroupVersionKind& gvk);

// The error of Object::CopyInto for objects of different types.
inline const Error ErrObjectTypeMismatch = Error::New("the object types differ");

// The error of a copy from an object of type `from` into one of type `to`: "unable to copy
// <from> into <to>: the object types differ".
Error CopyMismatch(const std::type_info& from, const std::type_info& to);

class Object {
 public:
  virtual ~Object() = default;

  virtual meta::v1::TypeMeta& GetTypeMeta() = 0;
  virtual const meta::v1::TypeMeta& GetTypeMeta() const = 0;
  virtual meta::v1::ObjectMeta& GetObjectMeta() = 0;
  virtual const meta::v1::ObjectMeta& GetObjectMeta() const = 0;
  // A deep copy of the same type; nothing of it is shared with this object.
  virtual std::unique_ptr<Object> Clone() const = 0;
  // Replaces the whole content of `out` with a deep copy of this object, without going through
  // the JSON form. `out` must be of the same C++ type: another type fails with an error wrapping
  // ErrObjectTypeMismatch and leaves `out` as it was.
  virtual Error CopyInto(Object& out) const = 0;
  // Empties the object: every field back to its initial value (decoding merges, so a client that
  // reads into an object it is given empties it first).
  virtual void Reset() = 0;
  // Decodes a JSON document onto the object's current content.
  virtual Error UnmarshalJson(std::string_view text) = 0;
  // Appends the object's JSON document.
  virtual Error MarshalJson(std::string& out) const = 0;

  GroupVersionKind GetGroupVersionKind() const { return KindOf(GetTypeMeta()); }
  void SetGroupVersionKind(const GroupVersionKind& gvk) { SetKind(GetTypeMeta(), gvk); }

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

class List {
 public:
  virtual ~List() = default;

  virtual meta::v1::TypeMeta& GetTypeMeta() = 0;
  virtual const meta::v1::TypeMeta& GetTypeMeta() const = 0;
  virtual meta::v1::ListMeta& GetListMeta() = 0;
  virtual const meta::v1::ListMeta& GetListMeta() const = 0;
  virtual std::unique_ptr<List> Clone() const = 0;
  // Empties the list: no items, empty metadata.
  virtual void Reset() = 0;
  virtual Error UnmarshalJson(std::string_view text) = 0;
  virtual Error MarshalJson(std::string& out) const = 0;

  virtual std::size_t Len() const = 0;
  virtual Object& At(std::size_t i) = 0;
  virtual const Object& At(std::size_t i) const = 0;
  // Appends an empty item and returns it.
  virtual Object& Append() = 0;
  virtual void Clear() = 0;
  // Room for `n` items, so that appending them moves none.
  virtual void Reserve(std::size_t n) = 0;

  GroupVersionKind GetGroupVersionKind() const { return KindOf(GetTypeMeta()); }
  void SetGroupVersionKind(const GroupVersionKind& gvk) { SetKind(GetTypeMeta(), gvk); }

 protected:
  List() = default;
  List(const List&) = default;
  List& operator=(const List&) = default;
};

// The Object operations of a record T that derives from ObjectBase<T>, meta::v1::TypeMeta and
// meta::v1::ObjectMeta and declares TESSALY_RECORD_JSON(T).
template <class T>
class ObjectBase : public Object {
 public:
  meta::v1::TypeMeta& GetTypeMeta() override;
  const meta::v1::TypeMeta& GetTypeMeta() const override;
  meta::v1::ObjectMeta& GetObjectMeta() override;
  const meta::v1::ObjectMeta& GetObjectMeta() const override;
  std::unique_ptr<Object> Clone() const override;
  Error CopyInto(Object& out) const override;
  void Reset() override;
  Error UnmarshalJson(std::string_view text) override;
  Error MarshalJson(std::string& out) const override;
};

// The List operations of a record T that derives from ListBase<T, Item>, meta::v1::TypeMeta and
// meta::v1::ListMeta and holds its items as `std::vector<Item> items`.
template <class T, class Item>
class ListBase : public List {
 public:
  meta::v1::TypeMeta& GetTypeMeta() override;
  const meta::v1::TypeMeta& GetTypeMeta() const override;
  meta::v1::ListMeta& GetListMeta() override;
  const meta::v1::ListMeta& GetListMeta() const override;
  std::unique_ptr<List> Clone() const override;
  void Reset() override;
  Error UnmarshalJson(std::string_view text) override;
  Error MarshalJson(std::string& out) const override;
  std::size_t Len() const override;
  Object& At(std::size_t i) override;
  const Object& At(std::size_t i) const override;
  Object& Append() override;
  void Clear() override;
  void Reserve(std::size_t n) override;

 private:
  const std::vector<Item>& Items() const { return static_cast<const T&>(*this).items; }
};

// The operations are defined outside the classes, so that they are not inline: a kind that says
// TESSALY_KUBE_KIND (scheme.h) has them compiled once, in its .cpp, and nowhere else.

template <class T>
meta::v1::TypeMeta& ObjectBase<T>::GetTypeMeta() {
  return static_cast<T&>(*this);
}
template <class T>
const meta::v1::TypeMeta& ObjectBase<T>::GetTypeMeta() const {
  return static_cast<const T&>(*this);
}
template <class T>
meta::v1::ObjectMeta& ObjectBase<T>::GetObjectMeta() {
  return static_cast<T&>(*this);
}
template <class T>
const meta::v1::ObjectMeta& ObjectBase<T>::GetObjectMeta() const {
  return static_cast<const T&>(*this);
}
template <class T>
std::unique_ptr<Object> ObjectBase<T>::Clone() const {
  return std::make_unique<T>(static_cast<const T&>(*this));
}
template <class T>
Error ObjectBase<T>::CopyInto(Object& out) const {
  if (typeid(out) != typeid(T)) return CopyMismatch(typeid(T), typeid(out));
  static_cast<T&>(out) = static_cast<const T&>(*this);
  return {};
}
template <class T>
void ObjectBase<T>::Reset() {
  static_cast<T&>(*this) = T();
}
template <class T>
Error ObjectBase<T>::UnmarshalJson(std::string_view text) {
  return record::json::Unmarshal(text, static_cast<T&>(*this));
}
template <class T>
Error ObjectBase<T>::MarshalJson(std::string& out) const {
  return record::json::MarshalTo(out, static_cast<const T&>(*this));
}

template <class T, class Item>
meta::v1::TypeMeta& ListBase<T, Item>::GetTypeMeta() {
  return static_cast<T&>(*this);
}
template <class T, class Item>
const meta::v1::TypeMeta& ListBase<T, Item>::GetTypeMeta() const {
  return static_cast<const T&>(*this);
}
template <class T, class Item>
meta::v1::ListMeta& ListBase<T, Item>::GetListMeta() {
  return static_cast<T&>(*this);
}
template <class T, class Item>
const meta::v1::ListMeta& ListBase<T, Item>::GetListMeta() const {
  return static_cast<const T&>(*this);
}
template <class T, class Item>
std::unique_ptr<List> ListBase<T, Item>::Clone() const {
  return std::make_unique<T>(static_cast<const T&>(*this));
}
template <class T, class Item>
void ListBase<T, Item>::Reset() {
  static_cast<T&>(*this) = T();
}
template <class T, class Item>
Error ListBase<T, Item>::UnmarshalJson(std::string_view text) {
  return record::json::Unmarshal(text, static_cast<T&>(*this));
}
template <class T, class Item>
Error ListBase<T, Item>::MarshalJson(std::string& out) const {
  return record::json::MarshalTo(out, static_cast<const T&>(*this));
}
template <class T, class Item>
std::size_t ListBase<T, Item>::Len() const {
  return Items().size();
}
template <class T, class Item>
Object& ListBase<T, Item>::At(std::size_t i) {
  return static_cast<T&>(*this).items.at(i);
}
template <class T, class Item>
const Object& ListBase<T, Item>::At(std::size_t i) const {
  return Items().at(i);
}
template <class T, class Item>
Object& ListBase<T, Item>::Append() {
  return static_cast<T&>(*this).items.emplace_back();
}
template <class T, class Item>
void ListBase<T, Item>::Clear() {
  static_cast<T&>(*this).items.clear();
}
template <class T, class Item>
void ListBase<T, Item>::Reserve(std::size_t n) {
  static_cast<T&>(*this).items.reserve(n);
}

}  // namespace tessaly::kube
