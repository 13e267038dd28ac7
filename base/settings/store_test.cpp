/*
 * Checks Store against real files, a fake environment and bound command options, from a first read
 * to a full write and read-back. The fixture gives a test its own temporary directory and the env_
 * map, which NewStore wires into a store as its environment. A typical case writes a file, binds
 * an OptionSet, points the store at the file or at a list of directories, calls ReadConfig and
 * compares getter results or exact error texts. Option sets are declared before the stores that
 * bind them, because a store consults its bound options at lookup time and must not outlive them.
 */
#include "base/settings/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/command/option.h"
#include "base/settings/codec.h"

namespace tessaly::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// GoogleTest builds a new fixture object for each test, so env_ starts empty and no file or
// variable leaks from one test into the next.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tessaly-settings-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Put(const std::string& name, const std::string& bytes) const {
    const std::string path = Path(name);
    // A name may contain a subdirectory, as in "second/tessaly.yaml", and ofstream does not create
    // missing directories.
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream dies at the end of this statement, which flushes and closes the file
    // before its path reaches a reader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A store as the program sets it up: the environment from `env_`, read automatically, empty
  // variables counting as set.
  Store NewStore() {
    StoreOptions options;
    // The lambda holds the fixture's this pointer, so a lookup sees env_ as it is at that moment
    // and the store must not outlive the fixture. An absent name gives nullopt while a variable
    // set to "" gives an empty string; SetAllowEmptyEnv needs that difference.
    options.env_lookup = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    Store store(std::move(options));
    store.SetAutomaticEnv(true);
    store.SetAllowEmptyEnv(true);
    return store;
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// The program's own kinds of options, with defaults that differ from the fixtures' values.
struct Options {
  // Has to stay the first member: members are initialised in declaration order, and the references
  // below bind to options added to this set.
  command::OptionSet set;
  command::Option& level = set.AddString("log-level", 0, "warning", "");
  command::Option& format = set.AddString("log-format", 0, "pretty", "");
  command::Option& path = set.AddString("log-file-path", 0, "", "");
  command::Option& port = set.AddUint("nameserver-port", 0, 53, "");
  command::Option& proto = set.AddString("nameserver-proto", 0, "udp", "");
  command::Option& dry_run = set.AddBool("dry-run", 0, false, "");
  command::Option& requeue = set.AddDuration("requeue", 0, std::chrono::minutes(5), "");
  command::Option& year = set.AddInt("year", 0, 2026, "");
};

TEST_F(StoreTest, ReadsEveryFormatToTheSameSettings) {
  const json typed = json::parse(R"({
      "log": {"level": "debug", "format": "json", "file": {"path": "/var/log/tessaly.log"}},
      "nameserver": {"port": 5353, "proto": "tcp"}, "dry": {"run": true}, "requeue": "90s",
      "ratio": 0.5, "tags": ["a", "b"], "greeting": "say \"hi\" # not a comment", "year": 2026})");
  // year stays the number 2026, which is also what the bound int option yields by default, and
  // requeue is a text already.
  json flat = typed;  // formats without types give texts and have no lists
  flat["nameserver"]["port"] = "5353";
  flat["dry"]["run"] = "true";
  flat["ratio"] = "0.5";
  flat.erase("tags");
  struct Case {
    const char* fixture;
    const char* extension;
    const json& want;
  };
  // The extension selects the reader, so one fixture is copied under several names: settings.yaml
  // is read once as yaml and once as yml.
  const Case cases[] = {
      {"settings.json", "json", typed},
      {"settings.toml", "toml", typed},
      {"settings.yaml", "yaml", typed},
      {"settings.yaml", "yml", typed},
      {"settings.properties", "properties", flat},
      {"settings.properties", "props", flat},
      {"settings.properties", "prop", flat},
      {"settings.hcl", "hcl", typed},
      {"settings.tfvars", "tfvars", typed},
      {"settings.env", "dotenv", flat},
      {"settings.env", "env", flat},
      {"settings.ini", "ini", flat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " as " + c.extension);
    // A directory per extension leaves the search a single candidate, so a file from an earlier
    // round cannot be picked up.
    const std::string dir = Path(c.extension);
    fs::create_directories(dir);
    fs::copy_file(fs::path(TESSALY_SETTINGS_TESTDATA) / c.fixture, dir + "/tessaly." + c.extension);
    Options options;
    Store store = NewStore();
    ASSERT_TRUE(store.BindOptions(options.set).ok());
    // The first directory does not exist; the search has to pass over it without failing.
    store.SetConfigSearch("tessaly", {Path("none"), dir});
    Error err = store.ReadConfig();
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(store.ConfigFileUsed(), dir + "/tessaly." + c.extension);
    // Comparing the whole tree also exposes a default left in place, such as "warning" for
    // log-level, or a key that a reader made up.
    EXPECT_EQ(store.AllSettings(), c.want);
    // The port is the number 5353 from a typed format and the text "5353" from a flat one, and the
    // same getter has to serve both.
    EXPECT_EQ(store.GetUint("nameserver-port").value(), 5353u);
    EXPECT_EQ(store.GetDuration("requeue").value(), std::chrono::seconds(90));
    EXPECT_TRUE(store.GetBool("dry-run").value());
  }
}

TEST_F(StoreTest, MalformedFilesNameTheFileAndTheFault) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* fault;
  };
  // Positions point at the byte where reading stopped. In a.json the "}" after the trailing comma
  // is byte 27 of the line. The a.yaml and a.tfvars faults sit at column 1 of the line after the
  // last line break, which is the end of the input. An unterminated quote in a.env is reported at
  // the opening quote, byte 11, just after the ten bytes of LOG_LEVEL=.
  const Case cases[] = {
      {"a.json", "{\"log\": {\"level\": \"debug\",}}",
       "line 1, column 27: syntax error while parsing object key"},
      {"a.toml", "[log]\nlevel = \"debug\n", "line 2, column"},
      {"a.yaml", "log:\n  level: [debug\n", "line 3, column 1: end of sequence flow not found"},
      {"a.yml", "log:\n\tlevel: x\n", "line 2, column 7: illegal map value"},
      {"a.properties", "log-level = \\u12\n", "line 1, column"},
      {"a.hcl", "log {\n  level = \n}\n", "line 3, column 1: expected a value"},
      {"a.tfvars", "log = [1, 2\n", "line 2, column 1: expected ',' or ']' in a list"},
      {"a.env", "LOG_LEVEL=\"debug\n", "line 1, column 11: unterminated quoted string"},
      {"a.ini", "[log\nlevel = debug\n", "line 1, column 1: missing ']' in the section header"},
  };
  for (const auto& c : cases) {
    const std::string path = Put(c.name, c.bytes);
    Store store = NewStore();
    store.SetConfigFile(path);
    Error err = store.ReadConfig();
    ASSERT_FALSE(err.ok()) << c.name;
    // A prefix match is used because the toml and properties rows leave the column and the wording
    // open.
    EXPECT_THAT(err.Message(), StartsWith("parse " + path + ": " + c.fault));
  }
}

TEST_F(StoreTest, ConfigSearchAndItsErrors) {
  const std::string first = Path("first");
  const std::string second = Path("second");
  Put("second/tessaly.yaml", "log: {level: yaml}\n");
  Put("second/tessaly.json", "{\"log\": {\"level\": \"json\"}}");
  fs::create_directories(Path("first/tessaly.toml"));  // a directory is not a candidate
  Store store = NewStore();
  // At the first read, "first" holds nothing but a directory named like a candidate, so the search
  // moves on to "second".
  store.SetConfigSearch("tessaly", {first, second});
  ASSERT_TRUE(store.ReadConfig().ok());
  EXPECT_EQ(store.ConfigFileUsed(), second + "/tessaly.json");  // json comes before yaml
  // The file appears after SetConfigSearch, so this passes only if ReadConfig searches anew. It
  // also shows that directory order outranks extension order: the ini file in "first" beats the
  // json file in "second".
  Put("first/tessaly.ini", "[log]\nlevel = ini\n");
  ASSERT_TRUE(store.ReadConfig().ok());
  EXPECT_EQ(store.GetString("log-level").value(), "ini");  // the earlier directory wins

  // A failed read leaves the values read before.
  store.SetConfigFile(Put("bad.json", "{"));
  // The search would still find a good file, so the failure also shows that a file named by
  // SetConfigFile takes the place of the search.
  EXPECT_FALSE(store.ReadConfig().ok());
  EXPECT_EQ(store.GetString("log-level").value(), "ini");

  Store empty = NewStore();
  empty.SetConfigSearch("tessaly", {Path("x"), Path("y")});
  Error err = empty.ReadConfig();
  EXPECT_TRUE(Is(err, ErrConfigNotFound));
  EXPECT_EQ(err.Message(),
            "config file \"tessaly\" not found in [" + Path("x") + " " + Path("y") + "]");

  struct Case {
    std::string path;
    std::string want;
  };
  // The type is checked before the file is opened: the directory "first" has no extension and
  // fails on its type, while missing.yaml has a supported one and gets as far as the open.
  const Case named[] = {
      {Path("missing.yaml"), "open " + Path("missing.yaml") + ": no such file or directory"},
      {Put("x.xml", "<x/>"), "unsupported config type \"xml\""},
      {Put("noext", "a: 1"), "unsupported config type \"\""},
      {Path("first"), "unsupported config type \"\""},
  };
  for (const auto& c : named) {
    Store s = NewStore();
    s.SetConfigFile(c.path);
    EXPECT_EQ(s.ReadConfig().Message(), c.want);
  }
  // With a supported extension a directory passes the type check, and the fault surfaces at the
  // read.
  fs::create_directories(Path("dir.yaml"));
  Store s = NewStore();
  s.SetConfigFile(Path("dir.yaml"));
  EXPECT_EQ(s.ReadConfig().Message(), "read " + Path("dir.yaml") + ": is a directory");
}

TEST_F(StoreTest, PrecedenceIsSetOptionEnvironmentFileDefault) {
  struct Case {
    const char* name;
    bool set, option, env, file;
    const char* env_value;
    const char* want;
  };
  // The rows add layers from the lowest to the highest, and each layer supplies its own word, so
  // the result names the layer that won. In the fourth row the empty variable has to hide the
  // "file" value, because NewStore lets empty variables count.
  const Case cases[] = {
      {"default only", false, false, false, false, "env", "warning"},
      {"file over default", false, false, false, true, "env", "file"},
      {"environment over file", false, false, true, true, "env", "env"},
      {"set but empty counts as set", false, false, true, true, "", ""},
      {"option over environment", false, true, true, true, "env", "cli"},
      {"program value over all", true, true, true, true, "env", "set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    if (c.env) env_["LOG_LEVEL"] = c.env_value;
    Options options;
    if (c.option) {
      // Set marks the option as given, which lifts it above the environment; an option that was
      // not set contributes only its default, at the bottom.
      ASSERT_TRUE(options.level.Set("cli").ok());
    }
    Store store = NewStore();
    ASSERT_TRUE(store.BindOptions(options.set).ok());
    if (c.file) {
      store.SetConfigFile(Put("p.yaml", "log:\n  level: file\n"));
      ASSERT_TRUE(store.ReadConfig().ok());
    }
    if (c.set) store.SetString("log-level", "set");
    EXPECT_EQ(store.GetString("log-level").value(), c.want);
    // A default alone does not make a key set, so the first row expects false although GetString
    // returns "warning".
    EXPECT_EQ(store.IsSet("log-level"), c.set || c.option || c.env || c.file);
  }

  // Without the switch an empty variable does not count, and without automatic binding no
  // variable does.
  env_ = {{"LOG_LEVEL", ""}, {"LOG_FORMAT", "json"}};
  Options options;
  Store store = NewStore();
  ASSERT_TRUE(store.BindOptions(options.set).ok());
  // Both switches are changed after binding and still affect the next lookup. LOG_LEVEL is empty
  // and now falls through to the default, while LOG_FORMAT still wins.
  store.SetAllowEmptyEnv(false);
  EXPECT_EQ(store.GetString("log-level").value(), "warning");
  EXPECT_EQ(store.GetString("log-format").value(), "json");
  store.SetAutomaticEnv(false);
  EXPECT_EQ(store.GetString("log-format").value(), "pretty");
}

TEST_F(StoreTest, ValuesKeepTheirTypesAndConvertOnTheWayOut) {
  env_ = {{"DRY_RUN", "true"}, {"NAMESERVER_PROTO", "tcp"}, {"REQUEUE", "90s"}};
  Options options;
  Store store = NewStore();
  ASSERT_TRUE(store.BindOptions(options.set).ok());
  // Options of type bool and int are typed; unsigned and duration options are held as text, as
  // is every environment variable.
  EXPECT_EQ(store.Get("year"), json(2026));
  // No NAMESERVER_PORT variable exists here, so this is the default 53 in its text form.
  EXPECT_EQ(store.Get("nameserver-port"), json("53"));
  EXPECT_EQ(store.Get("dry-run"), json("true"));
  EXPECT_EQ(store.Get("requeue"), json("90s"));
  ASSERT_TRUE(options.dry_run.Set("false").ok());
  // The option was changed after BindOptions, so the store reads it live. It now outranks DRY_RUN,
  // and the value turns from the text "true" into the boolean false.
  EXPECT_EQ(store.Get("dry-run"), json(false));
  EXPECT_EQ(store.GetString("nameserver-proto").value(), "tcp");
  EXPECT_EQ(store.GetDuration("requeue").value(), std::chrono::seconds(90));
  EXPECT_EQ(store.GetInt("year").value(), 2026);
  EXPECT_EQ(store.GetString("year").value(), "2026");

  store.SetConfigFile(Put("t.json", R"({"n": {"text": "0x10", "neg": -3, "big": 1e30, "f": 2.5,
      "ns": 1500, "nstext": "1500", "bad": "soon", "list": [1], "t": "T", "yes": "yes"}})"));
  ASSERT_TRUE(store.ReadConfig().ok());
  // The 0x prefix is honoured, so "0x10" is 16 and not an error.
  EXPECT_EQ(store.GetInt("n-text").value(), 16);
  EXPECT_EQ(store.GetUint("n-text").value(), 16u);
  // A duration without a unit counts as nanoseconds, whether the file holds a number or a text.
  EXPECT_EQ(store.GetDuration("n-ns").value(), std::chrono::nanoseconds(1500));
  EXPECT_EQ(store.GetDuration("n-nstext").value(), std::chrono::nanoseconds(1500));
  EXPECT_TRUE(store.GetBool("n-t").value());
  // A nonzero number is true, and the same 2.5 loses its fraction when read as an integer.
  EXPECT_TRUE(store.GetBool("n-f").value());
  EXPECT_EQ(store.GetInt("n-f").value(), 2);
  // An absent key gives the zero value of the requested type, not an error; callers who need the
  // difference have IsSet.
  EXPECT_EQ(store.GetString("n-missing").value(), "");
  EXPECT_EQ(store.GetUint("n-missing").value(), 0u);

  // Failed conversions put the key in front of the reason and leave it to the caller to handle. A
  // text such as "yes" is refused although "T" is accepted, and a whole object is printed with its
  // keys sorted, so the message is stable.
  const std::pair<Error, std::string> failures[] = {
      {store.GetUint("n-neg").error(), "n-neg: unable to cast negative value -3 to uint"},
      {store.GetInt("n-big").error(), "n-big: unable to cast 1e+30 of type float64 to int"},
      {store.GetUint("n-bad").error(), "n-bad: unable to cast \"soon\" of type string to uint"},
      {store.GetDuration("n-bad").error(), "n-bad: time: invalid duration \"soon\""},
      {store.GetBool("n-yes").error(), "n-yes: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {store.GetString("n-list").error(),
       "n-list: unable to cast []interface {}{1} of type []interface {} to string"},
      {store.GetBool("n").error(),
       "n: unable to cast map[bad:soon big:1e+30 f:2.5 list:[1] neg:-3 "
       "ns:1500 nstext:1500 t:T text:0x10 yes:yes] to bool"},
  };
  for (const auto& [err, want] : failures) EXPECT_EQ(err.Message(), want);
}

TEST_F(StoreTest, KeysIgnoreCaseAndFindFlatKeysFirst) {
  Store store = NewStore();
  store.SetConfigFile(Put("k.yaml",
                          "Log:\n  Level: nested\n  FORMAT: json\nlog-level: flat\n"
                          "deep:\n  file-path: a\n  file:\n    mode: b\n"));
  ASSERT_TRUE(store.ReadConfig().ok());
  // The file has both a nested Log/Level and a top-level log-level; the undivided key is tried
  // before the path is split.
  EXPECT_EQ(store.GetString("LOG-Level").value(), "flat");
  EXPECT_EQ(store.GetString("log-format").value(), "json");
  // The same rule holds inside an object: under "deep" the key "file-path" is found before "file"
  // is entered. For deep-file-mode no such flat key exists, so the lookup descends to "mode".
  EXPECT_EQ(store.GetString("deep-file-path").value(), "a");
  EXPECT_EQ(store.GetString("deep-file-mode").value(), "b");
  EXPECT_EQ(store.Get("deep-file"), json({{"mode", "b"}}));
  store.Set("Foo-BAR", json::parse(R"({"Inner": 1})"));
  // Keys inside a value passed to Set are matched without regard to case too, and the lookup
  // continues into that object.
  EXPECT_EQ(store.Get("foo-bar-inner"), json(1));
  EXPECT_EQ(store.EnvName("Log-Level"), "LOG_LEVEL");

  // Another delimiter and replacer change both the nesting and the variable names.
  StoreOptions options;
  options.key_delimiter = ".";
  // For log.file-path the dot becomes "__" and the dash "_", which gives LOG__FILE_PATH in upper
  // case.
  options.env_replacements = {{".", "__"}, {"-", "_"}};
  options.env_lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "LOG__FILE_PATH") return "/from/env";
    return std::nullopt;
  };
  Store dotted(std::move(options));
  dotted.SetAutomaticEnv(true);
  EXPECT_EQ(dotted.EnvName("log.file-path"), "LOG__FILE_PATH");
  // No option is bound to this store, so automatic lookup works for a key that nothing has
  // declared.
  EXPECT_EQ(dotted.GetString("log.file-path").value(), "/from/env");
  dotted.SetConfigFile(Put("d.ini", "[log]\nlevel = x\n"));
  ASSERT_TRUE(dotted.ReadConfig().ok());
  EXPECT_EQ(dotted.GetString("log.level").value(), "x");
}

TEST_F(StoreTest, AllKeysAndAllSettingsMergeTheLayers) {
  env_ = {{"LOG_FORMAT", "env"}, {"UNBOUND", "not listed"}};
  command::OptionSet set;
  command::Option& level = set.AddString("log-level", 0, "warning", "");
  set.AddUint("nameserver-port", 0, 53, "");
  set.AddString("nameserver-proto", 0, "udp", "");
  set.AddString("log-format", 0, "pretty", "");
  ASSERT_TRUE(level.Set("debug").ok());
  Store store = NewStore();
  ASSERT_TRUE(store.BindOptions(set).ok());
  // The empty object "b" has no value below it, so it appears neither as a key nor in the merged
  // settings.
  store.SetConfigFile(Put("a.json", R"({"log": {"file": {"path": "/p"}}, "extra": {"a": 1, "b": {}},
                                        "config": "from file"})"));
  ASSERT_TRUE(store.ReadConfig().ok());
  store.SetString("config", "/etc/tessaly.json");
  // A program value at "nameserver" hides the options below it.
  store.Set("nameserver", json("none"));
  // LOG_FORMAT gives its value to a bound key, but UNBOUND belongs to no known key, so it cannot
  // be listed.
  EXPECT_THAT(store.AllKeys(), ElementsAre("config", "extra-a", "log-file-path", "log-format",
                                           "log-level", "nameserver"));
  // The log object draws on three layers: path from the file, format from the environment and
  // level from the option.
  EXPECT_EQ(store.AllSettings(), json::parse(R"({"config": "/etc/tessaly.json", "extra": {"a": 1},
      "log": {"file": {"path": "/p"}, "format": "env", "level": "debug"}, "nameserver": "none"})"));
}

TEST_F(StoreTest, WritesEveryFormatAndReadsItBack) {
  // The texts imitate syntax of the formats: comments, sections, assignments, list items,
  // expansions and line breaks. "53", "true" and "null" must come back as texts. The NUL entry
  // passes its length of 8, since a plain literal would end after "nul".
  const std::vector<std::string> hostile = {"say \"hi\"",
                                            "a\nb = c",
                                            "x = y # z",
                                            "[section]",
                                            std::string("nul\0byte", 8),
                                            "  lead",
                                            "trail ",
                                            "53",
                                            "true",
                                            "null",
                                            "",
                                            "${HOME} $(id) `id`",
                                            "back\\slash",
                                            "ü😀",
                                            "\u2028",
                                            "a: b",
                                            "- item",
                                            "k=v\nother=1",
                                            ";c",
                                            "!"};
  // Both stores know the keys (so dotenv variable names map back to them).
  auto bind = [&](Store& store, command::OptionSet& set) {
    for (std::size_t i = 0; i < hostile.size(); ++i) {
      set.AddString("value-" + std::to_string(i), 0, "", "");
    }
    set.AddBool("dry-run", 0, false, "");
    ASSERT_TRUE(store.BindOptions(set).ok());
  };
  for (std::string_view ext : kExtensions) {
    SCOPED_TRACE(std::string(ext));
    const bool typed = ext == "json" || ext == "toml" || ext == "yaml" || ext == "yml" ||
                       ext == "hcl" || ext == "tfvars";
    // Variable names cannot carry the odd keys below, so those are left out for these two formats.
    const bool names_only = ext == "env" || ext == "dotenv";
    command::OptionSet out_set;
    Store out = NewStore();
    bind(out, out_set);
    for (std::size_t i = 0; i < hostile.size(); ++i)
      out.SetString("value-" + std::to_string(i), hostile[i]);
    if (!names_only) {
      // The part after the dash becomes a key inside "odd keys", so separators, brackets, comment
      // signs and quotes also have to survive in key position.
      out.SetString("odd keys-we=ird", "1");
      out.SetString("odd keys-[x]#;", "2");
      out.SetString("odd keys-日本 \"q\"", "3");
    }
    // Only typed formats can return a list or tell -7 from "-7".
    if (typed) out.Set("typed", json::parse(R"({"n": -7, "f": 0.25, "b": true, "l": [1, "x"]})"));
    const std::string path = Path("out." + std::string(ext));
    Error err = out.WriteConfigAs(path);
    ASSERT_TRUE(err.ok()) << err.Message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; the written file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    command::OptionSet in_set;
    // A second store is needed because the first would answer from its program values and hide
    // what the file holds.
    Store in = NewStore();
    bind(in, in_set);
    in.SetConfigFile(path);
    err = in.ReadConfig();
    ASSERT_TRUE(err.ok()) << err.Message() << "\n" << Slurp(path);
    EXPECT_EQ(in.AllKeys(), out.AllKeys()) << Slurp(path);
    if (typed) {
      EXPECT_EQ(in.AllSettings(), out.AllSettings()) << Slurp(path);
    } else {
      // Flat formats return texts, so dry-run is the boolean false in one store and "false" in the
      // other; GetString brings both to the same form.
      for (const std::string& key : out.AllKeys()) {
        EXPECT_EQ(in.GetString(key).value(), out.GetString(key).value()) << key << "\n"
                                                                         << Slurp(path);
      }
    }
  }
  Store store = NewStore();
  EXPECT_EQ(store.WriteConfigAs(Path("out.xml")).Message(), "unsupported config type \"xml\"");
}

}  // namespace
}  // namespace tessaly::settings
