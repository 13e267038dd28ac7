// The JSON, key=value, plain and coloured console handlers over one shared engine that keeps the
// attributes and groups a handler carries.

#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/log/handler.h"
#include "base/log/output.h"
#include "base/log/text.h"

namespace tessaly::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kErrorKey = "\x1b[2;38;5;9m";
constexpr std::string_view kErrorValue = "\x1b[38;5;9m";
constexpr std::string_view kTraceLabel = "\x1b[38;5;13mTRC\x1b[0m";
constexpr std::string_view kFatalLabel = "\x1b[38;5;9mFTL\x1b[0m";

bool IsGroup(const Value& v) { return v.kind() == Value::Kind::kGroup; }

// The repository root as the compiler spelt it for this file: every file of the build is spelt the
// same way (absolute, or relative to the build directory when a compiler cache rewrote it).
constexpr std::string_view kThisFile = __FILE__;
constexpr std::string_view kThisPath = "base/log/handlers.cpp";
constexpr std::string_view kRoot = kThisFile.ends_with(kThisPath)
                                       ? kThisFile.substr(0, kThisFile.size() - kThisPath.size())
                                       : std::string_view();

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the operator name at `pos` ("operator()", "operator<<", "operator bool"), or 0 when
// no operator name starts there.
std::size_t OperatorLength(std::string_view text, std::size_t pos) {
  constexpr std::string_view kOperator = "operator";
  if (text.substr(pos, kOperator.size()) != kOperator) return 0;
  if (pos > 0 && IsNameChar(text[pos - 1])) return 0;
  std::size_t end = pos + kOperator.size();
  if (end < text.size() && IsNameChar(text[end])) return 0;  // "operators", a plain name
  if (text.substr(end, 2) == "()") return end + 2 - pos;
  if (end < text.size() && text[end] == ' ') {  // a conversion or "operator new"
    const std::size_t word = end + 1;
    end = word;
    while (end < text.size() && (IsNameChar(text[end]) || text[end] == ':')) ++end;
    return end - pos;
  }
  while (end < text.size() &&
         std::string_view("<>=!+-*/%&|^~[],").find(text[end]) != std::string_view::npos) {
    ++end;
  }
  return end - pos;
}

// A group without members (at any depth) is not written at all.
bool IsEmptyAttr(const Attr& a) {
  if (!IsGroup(a.value)) return false;
  for (const Attr& member : a.value.AsGroup()) {
    if (!IsEmptyAttr(member)) return false;
  }
  return true;
}

bool AnyWritten(std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    if (!IsEmptyAttr(a)) return true;
  }
  return false;
}

}  // namespace

std::string_view RepositoryPath(std::string_view file) {
  if (!kRoot.empty() && file.starts_with(kRoot)) return file.substr(kRoot.size());
  for (;;) {
    if (file.starts_with("./")) {
      file.remove_prefix(2);
    } else if (file.starts_with("../")) {
      file.remove_prefix(3);
    } else {
      return file;
    }
  }
}

namespace {

// Calls `at(i)` for each position of text[0, end) outside template arguments that is not inside
// an operator's name, until it returns true.
template <typename At>
void ForEachOutsideTemplates(std::string_view text, std::size_t end, At at) {
  int depth = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (const std::size_t op = OperatorLength(text, i); op > 0) {
      i += op - 1;
    } else if (text[i] == '<') {
      ++depth;
    } else if (text[i] == '>' && depth > 0) {
      --depth;
    } else if (depth == 0 && at(i)) {
      return;
    }
  }
}

}  // namespace

std::string ShortFunction(std::string_view function) {
  std::string text(function);
  // clang spells the unnamed namespace with parentheses, which are no parameter list.
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  for (auto pos = text.find(kAnonymous); pos != std::string::npos; pos = text.find(kAnonymous)) {
    text.replace(pos, kAnonymous.size(), "{anonymous}");
  }
  // The end of the name: the first "(" outside template arguments that is not an operator's own.
  std::size_t end = text.size();
  ForEachOutsideTemplates(text, text.size(), [&](std::size_t i) {
    if (text[i] != '(') return false;
    end = i;
    return true;
  });
  // The start: after the last blank outside template arguments, which ends the return type (an
  // operator's own blank is part of its name).
  std::size_t start = 0;
  ForEachOutsideTemplates(text, end, [&](std::size_t i) {
    if (text[i] == ' ') start = i + 1;
    return false;
  });
  // The name without its template arguments.
  std::string name;
  int depth = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (const std::size_t op = depth == 0 ? OperatorLength(text, i) : 0; op > 0) {
      name.append(text, i, op);
      i += op - 1;
    } else if (text[i] == '<') {
      ++depth;
    } else if (text[i] == '>' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      name += text[i];
    }
  }
  return name;
}

namespace {

class BaseHandler : public Handler {
 public:
  BaseHandler(std::shared_ptr<Output> out, HandlerOptions options)
      : out_(std::move(out)), options_(std::move(options)), frames_(1) {}

  bool Enabled(Level level) const override { return level >= options_.level; }

  Error Handle(const Record& record) const override {
    std::string line;
    line.reserve(256);
    Format(record, line);
    line += '\n';
    return out_->Write(line);
  }

  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto copy = Clone();
    auto& carried = copy->frames_.back().attrs;
    for (Attr& a : attrs) carried.push_back(Replace(groups_, std::move(a)));
    return copy;
  }

  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    auto copy = Clone();
    if (!name.empty()) {
      copy->groups_.push_back(name);
      copy->frames_.push_back(Frame{std::move(name), {}});
    }
    return copy;
  }

 protected:
  // The attributes carried by the handler: frames_[0] at the top level, then one frame per group
  // opened with WithGroup, each with the attributes added while it was the innermost.
  struct Frame {
    std::string group;
    std::vector<Attr> attrs;
  };

  virtual std::shared_ptr<BaseHandler> Clone() const = 0;
  virtual void Format(const Record& record, std::string& out) const = 0;

  const HandlerOptions& options() const { return options_; }
  const std::vector<Frame>& frames() const { return frames_; }

  bool WritesSource(const Record& record) const {
    return options_.add_source && record.source.file_name()[0] != '\0';
  }

  Attr Replace(std::span<const std::string> groups, Attr a) const {
    if (!options_.replace_attr) return a;
    if (IsGroup(a.value)) {
      std::vector<std::string> inner(groups.begin(), groups.end());
      if (!a.key.empty()) inner.push_back(a.key);
      std::vector<Attr> members;
      for (const Attr& member : a.value.AsGroup()) members.push_back(Replace(inner, member));
      return Attr{std::move(a.key), Value(std::move(members))};
    }
    return options_.replace_attr(groups, std::move(a));
  }

  Attr LevelAttr(const Record& record) const {
    return Replace({}, Attr{"level", Value(record.level)});
  }

  // The record's attributes after the rewrite; `storage` holds them when they had to change.
  const std::vector<Attr>& RecordAttrs(const Record& record, std::vector<Attr>& storage) const {
    if (!options_.replace_attr) return record.attrs;
    storage.reserve(record.attrs.size());
    for (const Attr& a : record.attrs) storage.push_back(Replace(groups_, a));
    return storage;
  }

  // Calls fn(key, value) for every attribute to write, carried ones first, with group members
  // flattened to keys prefixed by the group names and ".".
  template <class Fn>
  void ForEachFlat(const std::vector<Attr>& record_attrs, Fn&& fn) const {
    std::string prefix;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (i > 0) {
        prefix += frames_[i].group;
        prefix += '.';
      }
      for (const Attr& a : frames_[i].attrs) Flatten(prefix, a, fn);
    }
    for (const Attr& a : record_attrs) Flatten(prefix, a, fn);
  }

 private:
  template <class Fn>
  static void Flatten(const std::string& prefix, const Attr& a, Fn& fn) {
    if (IsGroup(a.value)) {
      std::string inner = prefix;
      if (!a.key.empty()) {
        inner += a.key;
        inner += '.';
      }
      for (const Attr& member : a.value.AsGroup()) Flatten(inner, member, fn);
      return;
    }
    fn(prefix + a.key, a.value);
  }

  std::shared_ptr<Output> out_;
  HandlerOptions options_;
  std::vector<Frame> frames_;
  std::vector<std::string> groups_;  // the names of frames_[1..]
};

// ---- JSON ----

void Comma(std::string& out) {
  if (out.back() != '{') out += ',';
}

void AppendJsonValue(std::string& out, const Value& v);

void AppendJsonAttrs(std::string& out, std::span<const Attr> attrs);

void AppendJsonAttr(std::string& out, const Attr& a) {
  if (IsEmptyAttr(a)) return;
  if (IsGroup(a.value) && a.key.empty()) {  // an unnamed group adds its members in place
    AppendJsonAttrs(out, a.value.AsGroup());
    return;
  }
  Comma(out);
  text::AppendJsonString(out, a.key);
  out += ':';
  AppendJsonValue(out, a.value);
}

void AppendJsonAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) AppendJsonAttr(out, a);
}

void AppendJsonValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kBool:
      text::AppendValueText(out, v);  // the same text in both forms
      return;
    case Value::Kind::kText:
      text::AppendJsonString(out, v.AsText());
      return;
    case Value::Kind::kDouble:
      if (std::isfinite(v.AsDouble())) {
        plain::AppendDouble(out, v.AsDouble());
      } else {  // JSON has no NaN or infinities; keep them readable as text
        out += '"';
        plain::AppendDouble(out, v.AsDouble());
        out += '"';
      }
      return;
    case Value::Kind::kError:
      if (v.AsError()) {
        text::AppendJsonString(out, v.AsError().Message());
      } else {
        out += "null";
      }
      return;
    case Value::Kind::kTime:
      out += '"';
      text::AppendTime(out, v.AsTime(), text::TimeLayout::kRfc3339Nano);
      out += '"';
      return;
    case Value::Kind::kDuration:
      plain::AppendInt(out, v.AsDuration().count());
      return;
    case Value::Kind::kLevel:
      text::AppendJsonString(out, LevelString(v.AsLevel()));
      return;
    case Value::Kind::kGroup:
      out += '{';
      AppendJsonAttrs(out, v.AsGroup());
      out += '}';
      return;
    case Value::Kind::kJson:
      out += v.AsJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

class JsonHandler final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

 protected:
  std::shared_ptr<BaseHandler> Clone() const override {
    return std::make_shared<JsonHandler>(*this);
  }

  void Format(const Record& record, std::string& out) const override {
    out += "{\"time\":\"";
    text::AppendTime(out, record.time, text::TimeLayout::kRfc3339Nano);
    out += '"';
    AppendJsonAttr(out, LevelAttr(record));
    if (WritesSource(record)) {
      out += ",\"source\":{\"function\":";
      text::AppendJsonString(out, ShortFunction(record.source.function_name()));
      out += ",\"file\":";
      text::AppendJsonString(out, RepositoryPath(record.source.file_name()));
      out += ",\"line\":";
      plain::AppendUint(out, record.source.line());
      out += '}';
    }
    out += ",\"msg\":";
    text::AppendJsonString(out, record.message);
    std::vector<Attr> storage;
    AppendFrames(out, 0, RecordAttrs(record, storage));
    out += '}';
  }

 private:
  // The carried attributes of frame i, then the nested object of the next group (left out when
  // nothing would be written in it), the innermost holding the record's attributes.
  void AppendFrames(std::string& out, std::size_t i, const std::vector<Attr>& record_attrs) const {
    AppendJsonAttrs(out, frames()[i].attrs);
    if (i + 1 == frames().size()) {
      AppendJsonAttrs(out, record_attrs);
      return;
    }
    bool written = AnyWritten(record_attrs);
    for (std::size_t j = i + 1; j < frames().size() && !written; ++j) {
      written = AnyWritten(frames()[j].attrs);
    }
    if (!written) return;
    Comma(out);
    text::AppendJsonString(out, frames()[i + 1].group);
    out += ":{";
    AppendFrames(out, i + 1, record_attrs);
    out += '}';
  }
};

// ---- key=value text and the plain default form ----

void AppendSourceText(std::string& out, const SourceLocation& source) {
  out += RepositoryPath(source.file_name());
  out += ':';
  plain::AppendUint(out, source.line());
}

class TextHandler final : public BaseHandler {
 public:
  TextHandler(std::shared_ptr<Output> out, HandlerOptions options, bool plain)
      : BaseHandler(std::move(out), std::move(options)), plain_(plain) {}

 protected:
  std::shared_ptr<BaseHandler> Clone() const override {
    return std::make_shared<TextHandler>(*this);
  }

  void Format(const Record& record, std::string& out) const override {
    std::string scratch;
    if (plain_) {
      text::AppendTime(out, record.time, text::TimeLayout::kPlain);
      out += ' ';
      out += LevelString(record.level);
      out += ' ';
      out += record.message;
    } else {
      out += "time=";
      text::AppendTime(out, record.time, text::TimeLayout::kRfc3339Millis);
      const Attr level = LevelAttr(record);
      AppendPair(out, level.key, level.value);
      if (WritesSource(record)) {
        out += " source=";
        AppendSourceText(scratch, record.source);
        text::AppendMaybeQuoted(out, scratch);
      }
      out += " msg=";
      text::AppendMaybeQuoted(out, record.message);
    }
    std::vector<Attr> storage;
    ForEachFlat(RecordAttrs(record, storage),
                [&](const std::string& key, const Value& v) { AppendPair(out, key, v); });
  }

 private:
  static void AppendPair(std::string& out, const std::string& key, const Value& v) {
    out += ' ';
    text::AppendMaybeQuoted(out, key);
    out += '=';
    if (v.kind() == Value::Kind::kText) {
      text::AppendMaybeQuoted(out, v.AsText());
      return;
    }
    std::string value;
    text::AppendValueText(value, v);
    text::AppendMaybeQuoted(out, value);
  }

  bool plain_;
};

// ---- coloured console ----

void AppendPrettyLabel(std::string& out, Level level) {
  std::string_view label = "ERR";
  std::string_view colour = "\x1b[91m";
  Level base = LevelError;
  if (level < LevelInfo) {
    label = "DBG";
    colour = "";
    base = LevelDebug;
  } else if (level < LevelWarn) {
    label = "INF";
    colour = "\x1b[92m";
    base = LevelInfo;
  } else if (level < LevelError) {
    label = "WRN";
    colour = "\x1b[93m";
    base = LevelWarn;
  }
  out += colour;
  out += label;
  const int offset = static_cast<int>(level) - static_cast<int>(base);
  if (offset > 0) out += '+';
  if (offset != 0) plain::AppendInt(out, offset);
  if (!colour.empty()) out += kReset;
}

// "dir/file.cpp": the file name with the name of the directory it is in.
std::string_view ShortFile(std::string_view path) {
  const auto last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  const auto before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

class PrettyHandler final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

 protected:
  std::shared_ptr<BaseHandler> Clone() const override {
    return std::make_shared<PrettyHandler>(*this);
  }

  void Format(const Record& record, std::string& out) const override {
    out += kDim;
    text::AppendTime(out, record.time, text::TimeLayout::kPretty);
    out += kReset;
    out += ' ';
    const Attr level = LevelAttr(record);
    if (level.value.kind() == Value::Kind::kLevel) {
      AppendPrettyLabel(out, level.value.AsLevel());
    } else {  // a label from the rewrite, colours included
      text::AppendValueText(out, level.value);
    }
    if (WritesSource(record)) {
      out += ' ';
      out += kDim;
      out += ShortFile(record.source.file_name());
      out += ':';
      plain::AppendUint(out, record.source.line());
      out += kReset;
    }
    if (!record.message.empty()) {
      out += ' ';
      out += record.message;
    }
    std::vector<Attr> storage;
    std::string value;
    ForEachFlat(RecordAttrs(record, storage), [&](const std::string& key, const Value& v) {
      const bool is_error = v.kind() == Value::Kind::kError;
      out += ' ';
      out += is_error ? kErrorKey : kDim;
      out += key;
      out += '=';
      out += kReset;
      if (is_error) out += kErrorValue;
      value.clear();
      text::AppendValueText(value, v);
      text::AppendMaybeQuoted(out, value);
      if (is_error) out += kReset;
    });
  }
};

bool IsTopLevelLevel(std::span<const std::string> groups, const Attr& attr) {
  return groups.empty() && attr.key == "level" && attr.value.kind() == Value::Kind::kLevel;
}

}  // namespace

std::shared_ptr<const Handler> NewJsonHandler(std::shared_ptr<Output> out, HandlerOptions options) {
  return std::make_shared<JsonHandler>(std::move(out), std::move(options));
}

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Output> out, HandlerOptions options) {
  return std::make_shared<TextHandler>(std::move(out), std::move(options), false);
}

std::shared_ptr<const Handler> NewPrettyHandler(std::shared_ptr<Output> out,
                                                HandlerOptions options) {
  return std::make_shared<PrettyHandler>(std::move(out), std::move(options));
}

std::shared_ptr<const Handler> NewPlainHandler(std::shared_ptr<Output> out, Level level) {
  return std::make_shared<TextHandler>(std::move(out), HandlerOptions{.level = level}, true);
}

Attr ReplaceLevelNames(std::span<const std::string> groups, Attr attr) {
  if (IsTopLevelLevel(groups, attr)) attr.value = Value(LevelName(attr.value.AsLevel()));
  return attr;
}

Attr ReplacePrettyLevels(std::span<const std::string> groups, Attr attr) {
  if (!IsTopLevelLevel(groups, attr)) return attr;
  const Level level = attr.value.AsLevel();
  if (level < Level{-7}) {
    attr.value = Value(kTraceLabel);
  } else if (level > Level{11}) {
    attr.value = Value(kFatalLabel);
  }
  return attr;
}

}  // namespace tessaly::log
