// The build record of the program: the texts the build puts in, the compiler it was built with, and
// the three ways the `version` command prints them.
#pragma once

#include <iosfwd>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::version {

// Set by the build (see CMakeLists.txt): the project version, the tool that built the program, the
// build environment ("dist: ..., vendor: ..., arch: ..., source: tessaly") and the configure time
// as an RFC 2822 date with numeric zone.
extern const std::string_view Version;
extern const std::string_view Builder;
extern const std::string_view BuilderExtra;
extern const std::string_view BuildDate;
// Build type, compiler, flags and library versions, one "key: value" line each; may be empty.
extern const std::string_view BuildInfo;

// The compiler the program was built with: its name ("gcc"), which labels the runtime line and
// keys it in the maps, and its version as a bare dotted number ("12.2.0").
extern const std::string_view RuntimeName;
extern const std::string_view RuntimeVersion;

// "version <Version>".
std::string String();
// "version <Version>\nbuilder: <Builder> (<BuilderExtra>)\nbuild date: <BuildDate>\n" and
// "<RuntimeName>: <RuntimeVersion>\n".
std::string MultilineString();
// The keys "version", "builder", "builderextra", "builddate" and RuntimeName.
std::map<std::string, std::string> Map();
// The same entries as a JSON object, the form a log record takes as one attribute.
nlohmann::json MapInf();

enum class Output : unsigned char {
  kPlain,      // "<name> version <Version>\n"
  kVerbose,    // "<use line> " followed by MultilineString()
  kBuildInfo,  // BuildInfo as it stands; nothing when it is empty
};

// The output the version command's options ask for; verbose wins over buildinfo.
Output SelectOutput(bool verbose, bool buildinfo);

// Writes one output of the version command for the root command with that use line and name.
// A stream that fails to take it is an error.
Error Print(std::ostream& out, Output output, std::string_view root_use,
            std::string_view root_name);

}  // namespace tessaly::version
