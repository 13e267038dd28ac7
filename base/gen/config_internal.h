// Pieces of the configuration generators, open to their tests (internal).
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/command/command.h"
#include "utils/error/error.h"

namespace tessaly::gen::detail {

// The common header of the configuration files, without the empty line after it.
std::string ConfigHeader(const command::Command& root);

// The comment lines of the root's option named `key` (none when no option has that name), wrapped
// to `width` with `prefix`, each followed by a line break.
std::string OptionComment(const command::Command& root, std::string_view key, std::size_t width,
                          std::string_view prefix);

// Writes one TOML table at `depth` (its plain keys, then its sub-tables), the keys of `settings`
// being named `prefix` + key in the root's options and table headers.
Error tomlOut(std::ostream& out, const command::Command& root, const nlohmann::json& settings,
              std::string_view prefix, int depth, std::string_view delimiter);

}  // namespace tessaly::gen::detail
