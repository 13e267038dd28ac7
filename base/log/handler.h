// Handlers turn records into output. A handler is immutable once made: WithAttrs and WithGroup
// return new handlers that write to the same output, so loggers can share and derive them freely
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/log/record.h"
#include "utils/error/error.h"

namespace tessaly::log {

class Output;

class Handler {
 public:
  virtual ~Handler() = default;

  // Whether a record of this level would be written. Loggers ask before they build a record.
  virtual bool Enabled(Level level) const = 0;
  // Writes one record; the error is the output's write error.
  virtual Error Handle(const Record& record) const = 0;
  // A handler that writes `attrs` (after those it already carries) with every record.
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every later attribute into the group `name`.
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

// An attribute rewrite: called with the names of the open groups (empty at the top level) for the
// record's level (key "level", a Level value) and for every attribute, members of group values
// included; its result is written in place of the attribute.
using ReplaceAttrFunc = std::function<Attr(std::span<const std::string> groups, Attr attr)>;

struct HandlerOptions {
  Level level = LevelInfo;  // minimum level written
  bool add_source = false;  // write the source location of the record
  ReplaceAttrFunc replace_attr;
};

// One JSON object per line: "time" (RFC 3339 with fractional seconds), "level", "source"
// ("function", "file", "line"), "msg", then the attributes in order, groups as nested objects.
std::shared_ptr<const Handler> NewJsonHandler(std::shared_ptr<Output> out,
                                              HandlerOptions options = {});
// key=value pairs separated by blanks: time (RFC 3339 with milliseconds), level, source as
// file:line, msg, then the attributes, group members with the group names and "." before their
// keys; values that need it are quoted.
std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Output> out,
                                              HandlerOptions options = {});
// Coloured console lines: "06-24|11:43:30.125 INF dir/file.cpp:42 message key=value", with the
// time, source and keys dim, the level label coloured and error-valued attributes in 256-colour 9.
std::shared_ptr<const Handler> NewPrettyHandler(std::shared_ptr<Output> out,
                                                HandlerOptions options = {});
// The plain form of the process default before logging is set up:
// "2006/01/02 15:04:05 INFO message key=value", no source, standard level names.
std::shared_ptr<const Handler> NewPlainHandler(std::shared_ptr<Output> out,
                                               Level level = LevelInfo);

// The source file as the JSON and text forms write it: the path inside the repository
// ("cmd/tessaly/root.cpp"), whether the compiler saw it absolute or (through a compiler cache that
// rewrites paths) relative to the build directory. The root is the one this library was compiled
// under; a path outside it loses its leading "./" and "../" only.
std::string_view RepositoryPath(std::string_view file);
// The function as the JSON form writes it: the qualified name without return type, parameters,
// qualifiers or template arguments ("tessaly::cmd::rootCmdRunE", "Foo::operator()"); a name that
// is short already stays as it is.
std::string ShortFunction(std::string_view function);

// The rewrite of the "json" and "text" formats: the top-level "level" attribute holding a Level is
// written by LevelName ("TRACE", "FATAL", else the standard name). Everything else is unchanged.
Attr ReplaceLevelNames(std::span<const std::string> groups, Attr attr);
// The rewrite of the "pretty" format: a top-level "level" below -7 becomes the label "TRC" in
// 256-colour 13, one above 11 "FTL" in 256-colour 9; other levels keep the handler's own labels.
Attr ReplacePrettyLevels(std::span<const std::string> groups, Attr attr);

}  // namespace tessaly::log
