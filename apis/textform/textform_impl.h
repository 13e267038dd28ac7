// The text form engine's templates over the field tables. Include in a record's .cpp only (with
// TESSALY_RECORD_TEXT_INSTANTIATE); everything else includes textform.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "apis/meta/v1/time.h"
#include "apis/record/json_value.h"
#include "apis/record/reflect.h"
#include "apis/textform/textform.h"
#include "utils/error/plain.h"

namespace tessaly::textform {

namespace impl {

using record::Kind;
using record::KindOf;
using record::Reflect;

// Non-template helpers (textform.cpp).
void AppendBytes(std::string& out, std::string_view bytes);  // "[34 120 34]"
// A raw JSON value as the JSON text it holds, compacted as it is written out ({"a":[1,2]}); "nil"
// when it holds nothing (absent or empty); its bytes when it is not valid JSON. Every path of the
// text form and the comparison prints raw JSON through this.
void AppendRawJson(std::string& out, std::string_view raw);
// The object flag decides what a null value prints as: {} for a JSON object type, null for other
// JSON values.
void AppendJson(std::string& out, const record::JsonValue& v, bool object);
void AppendTime(std::string& out, const meta::v1::Time& v);
// Replaces the first `what` at or after `from` by `with`.
void ReplaceFirst(std::string& out, std::size_t from, std::string_view what, std::string_view with);
// Removes the first "&" at or after `from`.
void EraseFirstAmpersand(std::string& out, std::size_t from);

template <class M>
inline constexpr bool kJsonHeld = std::is_base_of_v<record::JsonValue, M>;

// Declared early because AppendOptional calls it before its definition, and it calls
// AppendOptional in turn.
template <class M>
void AppendPlainValue(std::string& out, const M& v, const Options& opts);

// An Opt holding a record (not a custom value).
template <class M>
constexpr bool IsOptRecord() {
  // value_type may be named only in this branch: a plain scalar has no such member, and a
  // discarded branch is not instantiated.
  if constexpr (KindOf<M>() == Kind::kOptRecord) {
    return record::Record<typename M::value_type>;
  } else {
    return false;
  }
}

template <class M>
constexpr bool IsOptional() {
  return KindOf<M>() == Kind::kOptScalar || KindOf<M>() == Kind::kOptRecord;
}

// A value of a custom type: decoded JSON, a time, or whatever its own text is.
template <class M>
void AppendCustom(std::string& out, const M& v) {
  if constexpr (kJsonHeld<M>) {
    // The JSON text follows the name without a separator, so a PodSpec holding {"a":1} prints as
    // &v11.PodSpec{"a":1}.
    if (!kJsonTypeName<M>.empty()) {
      out += '&';
      out += kJsonTypeName<M>;
    }
    AppendJson(out, v, std::is_base_of_v<record::JsonObject, M>);
  } else if constexpr (std::is_same_v<M, meta::v1::Time>) {
    AppendTime(out, v);
  } else if constexpr (requires { v.String(); }) {
    out += std::string_view(v.String());
  } else {
    tessaly::AppendPlain(out, v);
  }
}

// The offset must be the size of out before the record was written, so that equal text in earlier
// fields is not touched. With the name ObjectMeta and the qualified name v1.ObjectMeta,
// &ObjectMeta{...} becomes &v1.ObjectMeta{...}.
template <Record R>
void AppendQualified(std::string& out, std::size_t from) {
  constexpr std::string_view name = Reflect<R>::kName;
  constexpr std::string_view qualified = record::QualifiedName<R>();
  if constexpr (name != qualified) ReplaceFirst(out, from, name, qualified);
}

// A record held by value as a field of a record of `file`.
template <Record R>
void AppendEmbedded(std::string& out, const R& v, std::string_view file, const Options& opts) {
  // Marks where the record starts; both edits below search from here. For a record of the same
  // file, &CachedOperation{Cached:false,} becomes CachedOperation{Cached:false,}. The plain form
  // has no leading &, so the one removed, if there is one, belongs to something inside, such as an
  // optional record.
  const std::size_t from = out.size();
  if (record::FileOf<R>() == file) {
    AppendText(out, v, opts);
  } else {
    AppendPlainText(out, v, opts);
  }
  AppendQualified<R>(out, from);
  EraseFirstAmpersand(out, from);
}

// An optional record or custom value in its text form.
template <class M>
void AppendOptional(std::string& out, const M& v, const Options& opts) {
  using X = typename M::value_type;
  // Absence is checked in each branch because the texts differ: nil for records, JSON and scalars,
  // <nil> for the remaining custom values. A present record keeps its &, which sets it apart from
  // one held by value.
  if constexpr (record::Record<X>) {
    if (!v.has_value()) {
      out += "nil";
      return;
    }
    const std::size_t from = out.size();
    AppendText(out, *v, opts);
    AppendQualified<X>(out, from);
  } else if constexpr (kJsonHeld<X>) {
    if (!v.has_value()) {
      out += "nil";
      return;
    }
    AppendCustom(out, *v);
  } else if constexpr (KindOf<M>() == Kind::kOptScalar && KindOf<X>() != Kind::kCustom) {
    if (!v.has_value()) {
      out += "nil";
      return;
    }
    // In a field an optional 8080 prints as *8080; the plain form does not come through here and
    // prints 8080.
    out += '*';
    AppendPlainValue(out, *v, opts);
  } else {  // a quantity, a time: its own text, "<nil>" when absent
    if (!v.has_value()) {
      out += "<nil>";
      return;
    }
    AppendCustom(out, *v);
  }
}

// The result may point into scratch, so the caller must keep scratch alive and unchanged while it
// uses the view. An optional Endpoints needs it to join * and the name into *Endpoints; the other
// branches leave it alone.
template <class V>
std::string_view MapValueType(std::string& scratch) {
  constexpr Kind kind = KindOf<V>();
  if constexpr (kind == Kind::kString) {
    if constexpr (record::kIsNamedString<V>) {
      return V::kTypeName;
    } else {
      return "string";
    }
  } else if constexpr (kind == Kind::kRawJson) {
    return kRawJsonTypeLabel;
  } else if constexpr (kind == Kind::kBytes) {
    return "[]byte";
  } else if constexpr (IsOptRecord<V>()) {
    scratch = "*";
    scratch += Reflect<typename V::value_type>::kName;
    return scratch;
  } else if constexpr (kind == Kind::kRecord) {
    return Reflect<V>::kName;
  } else {
    return "value";
  }
}

// The plain value form of any member value.
template <class M>
void AppendPlainValue(std::string& out, const M& v, const Options& opts) {
  // Records and containers recurse with the same opts, which carries the masking down to secret
  // fields of nested records. A kind with no branch of its own ends in AppendCustom.
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kString) {
    out += record::TextOf(v);
  } else if constexpr (kind == Kind::kBool || kind == Kind::kInt32 || kind == Kind::kUint32 ||
                       kind == Kind::kInt64 || kind == Kind::kUint64) {
    tessaly::AppendPlain(out, v);
  } else if constexpr (kind == Kind::kBytes) {
    AppendBytes(out, v.view());
  } else if constexpr (kind == Kind::kRawJson) {
    AppendRawJson(out, v.view());
  } else if constexpr (kind == Kind::kRecord) {
    AppendPlainText(out, v, opts);
  } else if constexpr (IsOptional<M>()) {
    using X = typename M::value_type;
    // Optional records go back to the text form even inside a plain value, so an absent one is nil
    // while an absent number is <nil>.
    if constexpr (record::Record<X> || kJsonHeld<X>) {
      AppendOptional(out, v, opts);
    } else if (!v.has_value()) {
      out += "<nil>";
    } else {
      AppendPlainValue(out, *v, opts);
    }
  } else if constexpr (kind == Kind::kList) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendPlainValue(out, e, opts);
    }
    out += ']';
  } else if constexpr (kind == Kind::kMap) {
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      AppendPlainValue(out, value, opts);
    }
    out += ']';
  } else {
    AppendCustom(out, v);
  }
}

// The value text of a field of a record of `file`.
template <class M>
void AppendFieldValue(std::string& out, const M& v, std::string_view file, const Options& opts) {
  constexpr Kind kind = KindOf<M>();
  if constexpr (kind == Kind::kRecord) {
    AppendEmbedded(out, v, file, opts);
  } else if constexpr (IsOptional<M>()) {
    AppendOptional(out, v, opts);
  } else if constexpr (kind == Kind::kList) {
    using E = typename M::value_type;
    // Elements keep their & and absent ones stay in the list, as in
    // []*Endpoint{&Endpoint{Fqdn:f,Ip:,},nil,}.
    if constexpr (IsOptRecord<E>()) {
      using X = typename E::value_type;
      out += "[]*";
      out += Reflect<X>::kName;
      out += '{';
      for (const E& e : v) {
        AppendOptional(out, e, opts);
        out += ',';
      }
      out += '}';
    } else if constexpr (KindOf<E>() == Kind::kRecord) {
      out += "[]";
      out += Reflect<E>::kName;
      out += '{';
      for (const E& e : v) {
        // Taken anew for each element, so the edits reach this element's text and not the first
        // one's.
        const std::size_t from = out.size();
        if (record::FileOf<E>() == file) {
          AppendText(out, e, opts);
          AppendQualified<E>(out, from);
          EraseFirstAmpersand(out, from);
        } else {
          // No & is removed here, unlike in AppendEmbedded, so optional records inside keep
          // theirs.
          AppendPlainText(out, e, opts);
          AppendQualified<E>(out, from);
        }
        out += ',';
      }
      out += '}';
    } else {
      AppendPlainValue(out, v, opts);
    }
  } else if constexpr (kind == Kind::kMap) {
    std::string scratch;
    out += "map[string]";
    out += MapValueType<typename M::mapped_type>(scratch);
    out += '{';
    for (const auto& [key, value] : v) {
      out += key;
      out += ": ";
      // Values use the plain form: a record held by value shows no type name, an optional one
      // prints as &Endpoints{...}.
      AppendPlainValue(out, value, opts);
      out += ',';
    }
    out += '}';
  } else {
    AppendPlainValue(out, v, opts);
  }
}

// A secret field's value, masked.
template <class M>
void AppendMasked(std::string& out, const M& v, bool text_form) {
  // Keys and entry count stay visible and just the values are hidden: key k prints as
  // map[string]string{k: <masked>,} in the text form and map[k:<masked>] in the plain form.
  if constexpr (KindOf<M>() == Kind::kMap) {
    std::string scratch;
    if (text_form) {
      out += "map[string]";
      out += MapValueType<typename M::mapped_type>(scratch);
      out += '{';
      for (const auto& entry : v) {
        out += entry.first;
        out += ": ";
        out += kMasked;
        out += ',';
      }
      out += '}';
    } else {
      out += "map[";
      bool first = true;
      for (const auto& entry : v) {
        if (!first) out += ' ';
        first = false;
        out += entry.first;
        out += ':';
        out += kMasked;
      }
      out += ']';
    }
  } else {
    // The same text for an empty or absent value, so the output does not show whether the secret
    // was set.
    out += kMasked;
  }
}

template <Record T, class E>
void AppendEntry(std::string& out, const E& entry, const T& v, const Options& opts) {
  // No secret flag is looked at for an embedded record as a whole; its own fields are checked when
  // AppendEmbedded walks them. The file passed is that of the containing record T, which decides
  // whether the inner record prints with or without field names.
  if constexpr (record::kIsEmbed<E>) {
    out += entry.Name();
    out += ':';
    AppendEmbedded(out, entry.Get(v), record::FileOf<T>(), opts);
  } else {
    out += entry.info.name;
    out += ':';
    if (opts.mask_secrets && entry.info.secret) {
      AppendMasked(out, entry.Get(v), true);
    } else {
      AppendFieldValue(out, entry.Get(v), record::FileOf<T>(), opts);
    }
  }
  out += ',';
}

template <Record T, class E>
void AppendPlainEntry(std::string& out, const E& entry, const T& v, const Options& opts,
                      bool& first) {
  // The blank goes before each entry but the first, even if the value is empty: an Endpoint with
  // fqdn f and no ip gives {f }.
  if (!first) out += ' ';
  first = false;
  if constexpr (record::kIsEmbed<E>) {
    AppendPlainText(out, entry.Get(v), opts);
  } else if (opts.mask_secrets && entry.info.secret) {
    AppendMasked(out, entry.Get(v), false);
  } else {
    AppendPlainValue(out, entry.Get(v), opts);
  }
}

}  // namespace impl

template <Record T>
void AppendText(std::string& out, const T& v, const Options& opts) {
  // Written for the outermost record as well; callers that hold the record by value strip it
  // afterwards.
  out += '&';
  out += record::Reflect<T>::kName;
  out += '{';
  record::ForEachField<T>([&](const auto& entry) { impl::AppendEntry(out, entry, v, opts); });
  out += '}';
}

template <Record T>
void AppendPlainText(std::string& out, const T& v, const Options& opts) {
  out += '{';
  // Lives outside the lambda because the entries are visited in separate calls and must share it.
  bool first = true;
  record::ForEachField<T>(
      [&](const auto& entry) { impl::AppendPlainEntry(out, entry, v, opts, first); });
  out += '}';
}

}  // namespace tessaly::textform
