/*
 * Checks the text, duration and CPU profile functions of the profiling routes by direct calls,
 * with no server involved. Addresses of two marker functions drive symbol lookup through the
 * dynamic linker and through the program's own symbol table. The CPU profile cases run on a
 * fixture that redirects TMPDIR, so leftovers show up as a non-empty directory. They share the
 * process-wide profiler library, which stays loaded from the first profile on.
 */
#include "base/profiling/profiles.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tessaly::profiling {

void ProfilingTestMarker();  // in server_test.cpp

// Not exported to the dynamic linker (the test binary exports its other functions): only the
// program's own symbol table names it.
[[gnu::visibility("hidden"), gnu::noinline]] void HiddenProfilingTestMarker() {
  // Volatile keeps the loop's loads and stores in the code, so the function spans more than one
  // byte and the lookup at its address plus one still falls inside it.
  static volatile int sink = 0;
  for (int i = 0; i < 3; ++i) sink = sink + i;
}

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ProfileDurationTest, DefaultCapAndInvalidValues) {
  struct Case {
    std::optional<std::string_view> seconds;
    std::chrono::seconds cap;
    std::optional<std::chrono::seconds> want;  // none: an error
  };
  // The cap also bounds the default: an absent value with a cap of 10s gives 10s, not 30s. The
  // 23-digit number overflows 64 bits and counts as more than the cap, while "007" is read as
  // decimal 7.
  const Case cases[] = {
      {std::nullopt, 60s, 30s},
      {std::nullopt, 10s, 10s},
      {"1", 60s, 1s},
      {"60", 60s, 60s},
      {"61", 60s, 60s},
      {"007", 60s, 7s},
      {"99999999999999999999999", 60s, 60s},
      {"0", 60s, std::nullopt},
      {"-5", 60s, std::nullopt},
      {"+5", 60s, std::nullopt},
      {"1.5", 60s, std::nullopt},
      {" 5", 60s, std::nullopt},
      {"5s", 60s, std::nullopt},
      {"", 60s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seconds.value_or("<absent>")));
    const auto got = ProfileDuration(c.seconds, c.cap);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Dereferencing is fine because each row that wants an error carries a text; an absent value
      // yields a duration.
      EXPECT_EQ(got.error().Message(), "invalid seconds \"" + std::string(*c.seconds) +
                                           "\": want a whole number of seconds above zero");
    }
  }
}

TEST(SymbolTextTest, AddressesInEveryNumberFormAndSpacing) {
  const auto pc = reinterpret_cast<std::uintptr_t>(&ProfilingTestMarker);
  char hex[32];
  char oct[32];
  std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(pc));
  std::snprintf(oct, sizeof oct, "0%jo", static_cast<std::uintmax_t>(pc));
  const std::string line = std::string(hex) + " tessaly::profiling::ProfilingTestMarker()\n";
  // Split at "+", this gives the address in hexadecimal, decimal and octal with blanks to trim,
  // then an empty word, "0x" without digits and "-1". The last three fail to parse and are
  // skipped, leaving three equal lines.
  const std::string request =
      std::string(" ") + hex + " +" + std::to_string(pc) + "+" + oct + "\r\n+" + "+0x+-1+";
  EXPECT_EQ(SymbolText(request), "num_symbols: 1\n" + line + line + line);
  EXPECT_EQ(SymbolText(""), "num_symbols: 1\n");
}

TEST(SymbolTextTest, FunctionsTheDynamicLinkerDoesNotSee) {
  const auto pc = reinterpret_cast<std::uintptr_t>(&HiddenProfilingTestMarker);
  const auto hex = [](std::uintptr_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%jx", static_cast<std::uintmax_t>(v));
    return std::string(buf);
  };
  Dl_info info{};
  // The linker may still report a neighbouring exported symbol for this address, so a hit under
  // another name is accepted too.
  ASSERT_TRUE(::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr ||
              std::string_view(info.dli_sname).find("HiddenProfilingTestMarker") ==
                  std::string_view::npos)
      << "the marker is exported, so this case shows nothing";
  const std::string line = " tessaly::profiling::HiddenProfilingTestMarker()\n";
  // Its first and a later byte; an address past the program's end names nothing.
  EXPECT_EQ(SymbolText(hex(pc) + "+" + hex(pc + 1) + "+" + hex(~std::uintptr_t{0} - 16)),
            "num_symbols: 1\n" + hex(pc) + line + hex(pc + 1) + line);
}

TEST(IndexPageTest, ListsEveryRouteAndSaysWhatIsMissing) {
  const std::string page = IndexPage();
  for (std::string_view name : {"allocs", "block", "cmdline", "goroutine", "heap", "mutex",
                                "profile", "symbol", "threadcreate", "trace"}) {
    EXPECT_THAT(page, HasSubstr("<a href=\"" + std::string(name) + "\">")) << name;
  }
  // The two prefixes have different origins: IndexPage adds it to "mutex" because its source is
  // kNone, while "trace" has it in its own description.
  EXPECT_THAT(page, HasSubstr("<a href=\"mutex\">mutex</a></td><td>not available: "));
  EXPECT_THAT(page, HasSubstr("<a href=\"trace\">trace</a></td><td>not available: "));
}

// TMPDIR pointed at a fresh directory for one test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This path must be computed before TMPDIR is changed, since temp_directory_path reads that
    // variable. The process id keeps test processes running in parallel apart.
    dir_ = std::filesystem::temp_directory_path() / ("profiles_test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An empty
    // old_ records that the variable was unset, so TearDown unsets it again.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }
  bool Empty() const { return std::filesystem::is_empty(dir_); }

  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

TEST_F(TempDirTest, CpuProfileLeavesNoFileBehind) {
  // The wait callback returns at once, so no second really passes; true means the full duration
  // was served.
  auto profile = TakeCpuProfile(1s, [](std::chrono::seconds) { return true; });
  ASSERT_TRUE(profile.has_value()) << profile.error().Message();
  EXPECT_FALSE(profile->empty());
  EXPECT_TRUE(Empty());

  auto cut = TakeCpuProfile(1s, [](std::chrono::seconds) { return false; });
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), ErrProfileInterrupted));
  EXPECT_TRUE(Empty());

  // While one runs, a second is refused and the first is not disturbed.
  auto outer = TakeCpuProfile(1s, [](std::chrono::seconds) {
    // Runs inside the outer call's wait, while profile_running is set. The refusal comes before
    // the inner call creates its Release guard, so it does not clear the outer call's flag.
    auto inner = TakeCpuProfile(1s, [](std::chrono::seconds) { return true; });
    EXPECT_FALSE(inner.has_value());
    EXPECT_TRUE(!inner.has_value() && Is(inner.error(), ErrProfileRunning));
    return true;
  });
  EXPECT_TRUE(outer.has_value());
}

bool ProfilerLoaded() {
  // RTLD_NOLOAD yields a handle only if the library is already mapped. That handle adds a
  // reference, which dlclose drops again.
  void* library = ::dlopen(TESSALY_PROFILER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (library != nullptr) ::dlclose(library);
  return library != nullptr;
}

// Looked at before any case runs.
const bool profiler_loaded_at_start = ProfilerLoaded();

TEST_F(TempDirTest, ProfilerIsLoadedByTheFirstProfile) {
  // Calling ProfilerLoaded here instead would depend on case order, as an earlier profile in the
  // same process leaves the library mapped.
  EXPECT_FALSE(profiler_loaded_at_start);
  auto profile = TakeCpuProfile(1s, [](std::chrono::seconds) { return true; });
  ASSERT_TRUE(profile.has_value()) << profile.error().Message();
  EXPECT_TRUE(ProfilerLoaded());
}

TEST_F(TempDirTest, UnusableTempDirIsAClearError) {
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  // mkdtemp creates only the last path component, so the absent parent makes it fail. The profiler
  // is loaded before that step and must succeed for this error to appear.
  auto profile = TakeCpuProfile(1s, [](std::chrono::seconds) { return true; });
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error().Message(),
            "unable to create a directory for the CPU profile: no such file or directory");
}

}  // namespace
}  // namespace tessaly::profiling
