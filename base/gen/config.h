// Generated configuration files of all current settings (environment file, YAML, TOML), and the
// JSON summary of the program.
//
// Every file starts with the same header: the root command's name followed by " configuration
// file", an empty line and the root's long help, all as "# " comments. Each setting is preceded by
// the help text of the option of the same name as comment lines of at most 78 characters (see
// wrapAndPfx). Values are written in the format's own syntax and escaped for it, so whatever a
// value holds (quotes, line breaks, "=", "#", "[", backslashes, NUL) it reads back as the same
// value and cannot end the entry or add keys.
#pragma once

#include <iosfwd>

#include "base/command/command.h"
#include "utils/error/error.h"

namespace tessaly::settings {
class Store;
}  // namespace tessaly::settings

namespace tessaly::gen {

// A write to the output stream failed ("unable to output print"). The configuration generators
// return exactly this error for a failed write, so the caller can tell it from the others.
extern const Error ErrOutputPrint;
// "unsupported format", for a summary format other than the one offered.
extern const Error ErrUnsupportedFormat;

// The environment file: one entry NAME=value per key of the store, sorted by key, the variable name
// being the one the store reads the key from (log-level: LOG_LEVEL), entries separated by an empty
// line. The key `config` is written only with `only_config`, and then alone. A list of texts is
// written as its elements joined by ", ", any other value in its plain text form; a value that is
// not made of letters, digits and "_./:,@%+-" alone is written in double quotes with backslash
// escapes ("$" and "`" included, so a shell that sources the file expands nothing). A key whose
// variable name is not made of letters, digits, "_" and "." is an error.
Error WriteEnvConfig(std::ostream& out, command::Command& root, const settings::Store& store,
                     bool only_config);

// The YAML file: all settings but `config`, nested, keys sorted, nested mappings indented by four
// blanks; an empty line in front of every key of a mapping (not inside lists), and the option's
// help text after it where the key's path names a persistent option of the root. Errors of
// encoding or parsing the settings are returned as they are.
Error WriteYamlConfig(std::ostream& out, command::Command& root, const settings::Store& store);

// The TOML file: all settings but `config`. Plain keys of a table first (sorted), each followed by
// an empty line, then its tables (sorted), named with their full path joined by the key delimiter
// ([log] then [log-file]) and indented two blanks per level with their keys and comments.
// Integers and booleans stand bare, lists of texts as ["a","b"], every other value as a quoted
// string.
Error WriteTomlConfig(std::ostream& out, command::Command& root, const settings::Store& store);

// The pre-run check of the summary command: its one argument must be the command's first
// completion value; otherwise "unsupported format <argument>" (matched by ErrUnsupportedFormat).
Error CheckUsageFormat(const command::Command& cmd, const command::ArgList& args);

// The JSON summary of the root command: "long", "name", "primary" (the root's annotation "primary"
// read as a boolean; an error when it is not one), "short", "type" (annotation) and "use", in this
// order, indented by two blanks, followed by a line break.
Error WriteUsageJson(std::ostream& out, const command::Command& root);

}  // namespace tessaly::gen
