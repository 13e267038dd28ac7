/*
 * Fixes the compiler's name and version at compile time and renders them together with the build's
 * own texts, as lines for people or as a map that MapInf turns into JSON. SelectOutput reduces two
 * flags to the Output that Print expects. Print then builds the whole text, writes it once and
 * reports a stream failure.
 */
#include "base/version/version.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace tessaly::version {

// Two steps are needed: # alone would give the macro's name, "__GNUC__", while the outer macro
// first expands it to, say, 12.
#define TESSALY_VERSION_TEXT2(x) #x
#define TESSALY_VERSION_TEXT(x) TESSALY_VERSION_TEXT2(x)
#if defined(__clang__)
// Clang defines __GNUC__ too, so it has to be tested first.
const std::string_view RuntimeName = "clang";
const std::string_view RuntimeVersion =
    TESSALY_VERSION_TEXT(__clang_major__) "." TESSALY_VERSION_TEXT(
        __clang_minor__) "." TESSALY_VERSION_TEXT(__clang_patchlevel__);
#elif defined(__GNUC__)
const std::string_view RuntimeName = "gcc";
const std::string_view RuntimeVersion = TESSALY_VERSION_TEXT(__GNUC__) "." TESSALY_VERSION_TEXT(
    __GNUC_MINOR__) "." TESSALY_VERSION_TEXT(__GNUC_PATCHLEVEL__);
#else
const std::string_view RuntimeName = "c++";
const std::string_view RuntimeVersion = TESSALY_VERSION_TEXT(__cplusplus);
#endif
#undef TESSALY_VERSION_TEXT
#undef TESSALY_VERSION_TEXT2

std::string String() { return "version " + std::string(Version); }

std::string MultilineString() {
  return Sprintf("version %v\nbuilder: %v (%v)\nbuild date: %v\n", Version, Builder, BuilderExtra,
                 BuildDate) +
         Sprintf("%v: %v\n", RuntimeName, RuntimeVersion);
}

std::map<std::string, std::string> Map() {
  return {{"version", std::string(Version)},
          {"builder", std::string(Builder)},
          {"builderextra", std::string(BuilderExtra)},
          {"builddate", std::string(BuildDate)},
          {std::string(RuntimeName), std::string(RuntimeVersion)}};
}

nlohmann::json MapInf() {
  nlohmann::json out = nlohmann::json::object();
  // Map returns a temporary that lives as long as the loop, so its values can be moved out.
  for (auto& [key, value] : Map()) out[key] = std::move(value);
  return out;
}

Output SelectOutput(bool verbose, bool buildinfo) {
  if (verbose) return Output::kVerbose;
  return buildinfo ? Output::kBuildInfo : Output::kPlain;
}

Error Print(std::ostream& out, Output output, std::string_view root_use,
            std::string_view root_name) {
  std::string text;
  switch (output) {
    case Output::kVerbose:
      text = std::string(root_use) + " " + MultilineString();
      break;
    case Output::kBuildInfo:
      text = BuildInfo;
      break;
    case Output::kPlain:
      text = std::string(root_name) + " version " + std::string(Version) + "\n";
      break;
  }
  // An empty BuildInfo succeeds without touching the stream, even one that has already failed.
  if (text.empty()) return {};
  out << text;
  // Flushing before the test lets an error held back by buffering show up here.
  out.flush();
  if (!out) return Error::New("unable to write version information");
  return {};
}

}  // namespace tessaly::version
