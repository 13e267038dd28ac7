// The built tessaly binary, run the way an operator runs it: commands, options, configuration
// files, log set-up, signals and the profiling switch.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/certs.h"
#include "tests/support/process.h"

namespace tessaly::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Both constants come from macros that have to be defined as string literals when this file is
// compiled. kBinary is the program each helper below starts; kVersion is compared with what that
// program prints and logs, so the two must belong to the same build.
const std::string kBinary = TESSALY_BINARY;
const std::string kVersion = TESSALY_VERSION;

// Two tests loop over this list: the one that writes a file with config show, and the one that
// reads a file in each format. The second looks its document up with docs.at(ext), which throws
// for an extension added here without a document there.
const std::vector<std::string> kExtensions = {"json",       "toml",   "yaml", "yml",
                                              "properties", "props",  "prop", "hcl",
                                              "tfvars",     "dotenv", "env",  "ini"};

// The search goes on one character after the start of a match, not after its end, so overlapping
// matches count: "aa" occurs twice in "aaa". A text without the needle, or an empty file, gives 0.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    n += 1;
  }
  return n;
}

// Waits until the file holds `needle` `times` times; false after `limit`.
bool WaitFor(const std::string& path, const std::string& needle, std::size_t times = 1,
             std::chrono::milliseconds limit = 20s) {
  // The deadline is taken from the steady clock, so a change of the system time neither shortens
  // nor stretches the wait. Each pass reads the file again from its beginning and accepts `times`
  // or more matches. Records from before the call therefore count, and a test that waits for a
  // second occurrence has to ask for 2.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(ReadWholeFile(path), needle) >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// True when the texts occur in `text` in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& needles) {
  // pos moves behind each match, so the texts may not overlap, and a text listed twice must occur
  // twice. For "a b a" the list {"b", "a"} holds, with the last "a" as its match, while {"b", "b"}
  // fails.
  std::size_t pos = 0;
  for (const std::string& needle : needles) {
    pos = text.find(needle, pos);
    if (pos == std::string::npos) return false;
    pos += needle.size();
  }
  return true;
}

// The profiling server's command line answer; the status is 0 when nothing answered.
struct Fetched {
  // No HTTP response carries status 0, so the value can mark a failed connection or read without a
  // second field. The retry loops below rely on it.
  int status = 0;
  std::string body;
};
Fetched Fetch(int port, const std::string& path) {
  // A fresh client for each call, so that no connection kept from an earlier request can hide that
  // the server has stopped. The limits are 2 seconds to connect and 5 to read; a failure of either
  // kind comes back as the default Fetched with status 0.
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto res = client.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

// The same, for a server that is about to listen: "starting pprof server" is written just before.
Fetched FetchWhenUp(int port, const std::string& path) {
  // The loop ends at the first HTTP answer of whatever status, so a 500 is returned and not
  // retried. With connections refused at once, 250 tries and pauses of 20 ms make about 5 seconds;
  // after that the caller gets status 0 and its own check fails.
  Fetched fetched;
  for (int i = 0; i < 250 && fetched.status == 0; ++i) {
    fetched = Fetch(port, path);
    if (fetched.status == 0) std::this_thread::sleep_for(20ms);
  }
  return fetched;
}

// The fixture runs the binary in two ways. Run waits for the end and returns exit code and output,
// and RunFailing adds the checks for a failed operational run. Start and StartDaemon leave the
// program running with its output in a log file, on which the test waits with WaitFor before it
// sends signals or requests; Terminate then ends it. GoogleTest builds a new fixture for each
// test, so files in dir_ are shared within a test but not between tests.
class BinaryTest : public ::testing::Test {
 protected:
  // Nothing of the machine's environment: no CONFIG, no LOG_*, a private home and TMPDIR.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    // HOME and TMPDIR both point into the test's own directory, so files the program writes under
    // either of them can be found there and go away with it.
    std::map<std::string, std::string> env = {
        {"HOME", dir_.path()}, {"TMPDIR", dir_.path()}, {"PATH", "/usr/bin:/bin"}};
    // Assignment lets the caller's value replace a default of the same name; insert would keep the
    // default.
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // A run of the operational command with the given arguments after those every failing run
  // shares (a domain, a nameserver, text logs at info, no metrics or health server), which must
  // end with exit code 1 and the failure text `error`.
  ProcessResult RunFailing(const std::vector<std::string>& extra,
                           const std::map<std::string, std::string>& env,
                           const std::string& error) {
    // The options --metrics-address and --health-address are set to 0 here so that a failing run
    // opens no port unless its case asks for one. The text format matters too, because the check
    // below looks for msg= and error= fields.
    std::vector<std::string> args = {"--domain",
                                     "cluster.test",
                                     "--nameserver-address",
                                     "127.0.0.1",
                                     "--log-format",
                                     "text",
                                     "--log-level",
                                     "info",
                                     "--metrics-address",
                                     "0",
                                     "--health-address",
                                     "0"};
    // The case's arguments come last, so an option given twice takes the value of the case. The
    // test with an occupied metrics address depends on this: its address follows the "0" from the
    // shared list.
    args.insert(args.end(), extra.begin(), extra.end());
    const ProcessResult r = Run(args, env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The needle has no closing quote after `error`, so a case may give just the beginning of the
    // message, such as "unable to get config: ". Quotes inside the message appear escaped in the
    // log, which is why the cases write them with a backslash.
    EXPECT_THAT(r.err, HasSubstr("msg=\"Command execution failed\" error=\"" + error)) << r.err;
    return r;
  }

  // A start that fails is recorded as a test failure, but the method still returns an empty
  // ProcessResult. The caller's own checks then run on that and may fail as well; the first
  // failure is the one to read.
  ProcessResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessSpec spec;
    spec.program = kBinary;
    spec.args = std::move(args);
    spec.env = Env(std::move(env));
    spec.clear_env = true;
    auto result = RunProcess(spec);
    EXPECT_TRUE(result.has_value());
    return result.value_or(ProcessResult{});
  }

  // A kubeconfig for an API server on a loopback port where nothing listens: the run step gets
  // its connection and the manager starts, its informers retrying their lists meanwhile.
  std::string DeadServerKubeconfig() const {
    // The file name is fixed, so a second call within one test writes to the same path with a
    // newly chosen port. That does no harm to the callers here, which need no more than an address
    // where nobody answers.
    return dir_.Write("kubeconfig",
                      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                      "    server: http://127.0.0.1:" +
                          std::to_string(FreeLoopbackPort()) +
                          "\nusers:\n- name: u\n  user: {}\ncontexts:\n- name: x\n  context:\n"
                          "    cluster: c\n    user: u\ncurrent-context: x\n");
  }

  // What the run command needs to start its manager here: a connection, and no listener on a
  // fixed port (no metrics or health server, no webhook server).
  std::map<std::string, std::string> DaemonEnv(std::map<std::string, std::string> extra) const {
    // These are defaults: a test that passes the same name in `extra` replaces them, as the
    // webhook test does with WEBHOOKS_ENABLED. Options on the command line override them as well,
    // so a test can switch the metrics server on with --metrics-address alone.
    std::map<std::string, std::string> env = {{"KUBECONFIG", DeadServerKubeconfig()},
                                              {"METRICS_ADDRESS", "0"},
                                              {"HEALTH_ADDRESS", "0"},
                                              {"WEBHOOKS_ENABLED", "false"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // The program in the background; its output goes to `log`. `shell_redirect` ("2>/dev/null",
  // "1>/dev/null") drops one of the two streams.
  BackgroundProcess Start(std::vector<std::string> args, const std::string& log,
                          std::map<std::string, std::string> env = {},
                          const std::string& shell_redirect = "") {
    ProcessSpec spec;
    spec.env = Env(DaemonEnv(std::move(env)));
    spec.clear_env = true;
    // Without a redirect the program is started directly and both of its streams go to the log.
    // With one, a shell is needed to send the other stream elsewhere.
    if (shell_redirect.empty()) {
      spec.program = kBinary;
      spec.args = std::move(args);
    } else {
      spec.program = "/bin/sh";
      // The shell gets the binary as $0 and the arguments as $@, both quoted, so blanks or quotes
      // in an argument are passed on unchanged; the redirect is the one part the shell interprets.
      // exec replaces the shell with the program under the same process id. Without it, signals
      // sent by the test would reach the shell instead of the daemon.
      spec.args = {"-c", "exec \"$0\" \"$@\" " + shell_redirect, kBinary};
      spec.args.insert(spec.args.end(), args.begin(), args.end());
    }
    auto started = BackgroundProcess::Start(spec, log);
    if (!started) {
      // The return type has no empty value to hand back, so a program that cannot be started ends
      // the whole test process after the reason has been recorded.
      ADD_FAILURE() << started.error().Message();
      std::abort();
    }
    return std::move(*started);
  }

  // The run command with a DNS set-up that needs no resolv.conf.
  BackgroundProcess StartDaemon(std::vector<std::string> args, const std::string& log,
                                std::map<std::string, std::string> env = {},
                                const std::string& shell_redirect = "") {
    // The domain is set here as an option, which outranks environment and file. Tests about where
    // the domain comes from therefore call Start, since with StartDaemon they would see
    // cluster.test each time.
    std::vector<std::string> full = {"--domain", "cluster.test", "--nameserver-address",
                                     "127.0.0.1"};
    full.insert(full.end(), args.begin(), args.end());
    return Start(std::move(full), log, std::move(env), shell_redirect);
  }

  // Ends a daemon with SIGTERM and checks the orderly exit.
  static void Terminate(BackgroundProcess& daemon, const std::string& log) {
    // The end must come from the program itself: within 10 seconds, with signal 0, which means
    // that SIGTERM was handled and did not kill it, and with exit code 0. The log is printed when
    // the code differs, as that is where the reason would be.
    const ProcessResult ended = daemon.Stop(SIGTERM, 10s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_code, 0) << ReadWholeFile(log);
  }

  // This builds a path and creates nothing. Tests that start several daemons in a loop use a
  // different name for each run, which keeps the records of one run out of the waits of the next.
  std::string Log(const std::string& name) const { return dir_.path() + "/" + name; }

  // The directory outlives the daemons, which are local variables of the test bodies and are
  // destroyed before the fixture. It holds configuration, logs, certificates and kubeconfig files
  // side by side, so a new file needs a name that no helper uses.
  TempDir dir_;
};

TEST_F(BinaryTest, VersionOutputs) {
  // The option and the plain command must print exactly this line, including its single line end.
  const std::string line = "tessaly version " + kVersion + "\n";
  // CONFIG names a missing file: --version never reads it.
  const ProcessResult option = Run({"--version"}, {{"CONFIG", dir_.path() + "/missing.yaml"}});
  EXPECT_EQ(option.exit_code, 0);
  EXPECT_EQ(option.out, line);

  // The command sets up no logger: a bad log level does not matter to it.
  const ProcessResult plain = Run({"version"}, {{"LOG_LEVEL", "bogus"}});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, line);
  EXPECT_EQ(plain.err, "");

  const ProcessResult verbose = Run({"version", "-v"});
  EXPECT_EQ(verbose.exit_code, 0);
  // MatchesRegex has to match the whole output, so an extra line fails the test. The version is
  // put into the pattern as it is, and its dots thus match any character. The build date ends in a
  // numeric zone offset such as +0200, and the last line names the compiler.
  EXPECT_THAT(verbose.out,
              ::testing::MatchesRegex("tessaly version " + kVersion +
                                      "\nbuilder: [^\n]+ \\(dist: [^\n]+\\)\nbuild date: "
                                      "[^\n]+ [+-][0-9]{4}\n(gcc|clang): [0-9.]+\n"));

  const ProcessResult buildinfo = Run({"version", "-b"});
  EXPECT_EQ(buildinfo.exit_code, 0);
  EXPECT_THAT(buildinfo.out, StartsWith("module: tessaly " + kVersion + "\n"));

  // With both switches -v wins: the output equals that of -v alone and contains no module line
  // from -b. Comparing two separate runs also requires the verbose text to stay the same from run
  // to run.
  const ProcessResult both = Run({"version", "-v", "-b"});
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_EQ(both.out, verbose.out);
}

TEST_F(BinaryTest, HelpListsControllerAndBaseOptionsSorted) {
  // CONFIG names a file that does not exist, so exit code 0 shows that help is printed before any
  // configuration is read.
  const ProcessResult help = Run({"--help"}, {{"CONFIG", dir_.path() + "/missing.yaml"}});
  ASSERT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, StartsWith("tessaly is a kubernetes controller for the qel service group"));
  EXPECT_THAT(help.out, HasSubstr("  --log-level > LOG_LEVEL > {\"log\": {\"level\": ...}} > "
                                  "(default)\n"));
  // Every line of the example indented under the heading.
  EXPECT_THAT(help.out,
              HasSubstr("Examples:\n  # In the cluster, as deploy/30-deployment.yaml runs "
                        "it\n  tessaly --leaderelection-enabled=true"));

  const auto flags_at = help.out.find("\nFlags:\n");
  ASSERT_NE(flags_at, std::string::npos);
  // The section runs from its heading to the next blank line. If no blank line follows, find
  // returns npos, and the length is then larger than what is left, so substr takes the rest of the
  // text.
  const std::string flags =
      help.out.substr(flags_at, help.out.find("\n\n", flags_at + 1) - flags_at);
  std::vector<std::string> names;
  std::istringstream lines(flags);
  for (std::string l; std::getline(lines, l);) {
    // The name lies between the first "--" and the next blank. In "-k, --kubeconfig string" the
    // dashes are at 4 and the blank at 16, so 16 - 4 - 2 = 10 characters from position 6 give
    // "kubeconfig". Lines without dashes, such as the heading, are skipped.
    const auto at = l.find("--");
    if (at == std::string::npos) continue;
    names.push_back(l.substr(at + 2, l.find(' ', at) - at - 2));
  }
  // The comparison covers the order as well as the names: version and help come first, the others
  // follow alphabetically. A new option has to be added to this list at its sorted place, or the
  // test fails.
  EXPECT_EQ(names, (std::vector<std::string>{"version",          "help",
                                             "config",           "debug-address",
                                             "debug-autostart",  "domain",
                                             "dry-run",          "health-address",
                                             "kubeconfig",       "leaderelection-enabled",
                                             "log-file-path",    "log-format",
                                             "log-level",        "log-target",
                                             "metrics-address",  "nameserver-address",
                                             "nameserver-port",  "nameserver-proto",
                                             "requeue",          "validation-enabled",
                                             "webhooks-address", "webhooks-cert-dir",
                                             "webhooks-enabled"}));
  // These texts pin the type word, the padding before the description and the way a default is
  // shown: strings in quotes, durations, numbers and switches without. The padding depends on the
  // column width, so an option with a longer name can change it for the others too.
  for (const std::string& want : {
           std::string("-k, --kubeconfig string "),
           std::string("-d, --domain string "),
           std::string("--requeue duration            Period to requeue the resource again after "
                       "reconciliation (default 5m0s)"),
           std::string("--nameserver-port uint        Port to use to contact the nameserver. Only "
                       "required if --nameserver-address is set (default 53)"),
           std::string("--nameserver-proto string     Protocol to use to contact the nameserver. "
                       "One of: 'udp', 'tcp', 'tcp-tls' (default \"udp\")"),
           std::string("--webhooks-enabled            Enabling web hooks allows this controller to "
                       "run validation, defaulting and version conversion. (default true)"),
       }) {
    EXPECT_THAT(flags, HasSubstr(want));
  }
  // Hidden commands stay out of the listing.
  EXPECT_THAT(help.out, Not(HasSubstr("generate")));
}

TEST_F(BinaryTest, ConfigAloneShowsHelpWithoutReadingTheFile) {
  const ProcessResult r = Run({"config"}, {{"CONFIG", dir_.path() + "/missing.yaml"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, StartsWith("Manage configuration options\n"));
  EXPECT_EQ(r.err, "");
}

TEST_F(BinaryTest, ConfigShowPrintsTheWrittenFileForEveryExtension) {
  for (const std::string& ext : kExtensions) {
    SCOPED_TRACE(ext);
    const ProcessResult r = Run({"config", "show", ext}, {{"LOG_LEVEL", "error"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The command leaves its file behind in the private directory, so the printed text can be
    // compared with what was really written. The level "error" comes from the environment, and
    // finding it in the output shows that the current settings are shown and not just defaults.
    const std::string path = dir_.path() + "/tessaly-config." + ext;
    EXPECT_EQ(r.out, ReadWholeFile(path));
    EXPECT_THAT(r.out, HasSubstr("error"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 removes the file type bits from the mode and leaves permissions with the
    // set-id and sticky bits. The file must be readable and writable for its owner and closed to
    // everyone else.
    EXPECT_EQ(st.st_mode & 07777, 0600);
  }
}

TEST_F(BinaryTest, ConfigShowNeedsExactlyOneArgument) {
  // One argument too few and one too many; the second value of each pair is the count the message
  // has to report. Usage and failure both go to standard error, so a script that captures standard
  // output gets nothing.
  for (const auto& [args, received] :
       {std::pair{std::vector<std::string>{"config", "show"}, 0},
        std::pair{std::vector<std::string>{"config", "show", "yaml", "json"}, 2}}) {
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Usage:\n  tessaly config show <extension> [flags]"));
    // The message stands here without msg= and without quotes, unlike in RunFailing, whose runs
    // select the text format. A change to either form of the failure record has to be followed in
    // both places.
    EXPECT_THAT(r.err, HasSubstr("Command execution failed error=\"accepts 1 arg(s), received " +
                                 std::to_string(received) + "\""));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(BinaryTest, MissingNamedConfigFile) {
  const std::string missing = dir_.path() + "/missing.yaml";
  // The version command does read the configuration, unlike the --version option, which succeeds
  // with the same CONFIG value. A file named explicitly must exist; its absence is an error and is
  // not passed over in favour of defaults.
  const ProcessResult r = Run({"version"}, {{"CONFIG", missing}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("unable to read config error=\"open " + missing +
                               ": no such file or directory\""));
  EXPECT_EQ(r.out, "");
}

// The completion and generate commands reach their generators.
TEST_F(BinaryTest, GeneratorCommands) {
  // Without the name of a shell the command succeeds and prints nothing.
  const ProcessResult none = Run({"completion"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  for (const char* shell : {"bash", "zsh", "powershell"}) {
    const ProcessResult script = Run({"completion", shell});
    EXPECT_EQ(script.exit_code, 0) << shell;
    EXPECT_THAT(script.out, HasSubstr("tessaly")) << shell;
  }

  const ProcessResult usage = Run({"generate", "config", "usage", "json"});
  ASSERT_EQ(usage.exit_code, 0) << usage.err;
  const auto summary = nlohmann::json::parse(usage.out);
  EXPECT_EQ(summary.at("name"), "tessaly");
  EXPECT_EQ(summary.at("type"), "service");
  EXPECT_EQ(summary.at("primary"), true);
  EXPECT_EQ(summary.at("short"), "kubernetes controller for full qel service group");
  // The short names gen and conf reach the same command as generate and config. The format is
  // checked by the generator, so yaml ends with code 1 even though it is a valid configuration
  // format elsewhere.
  const ProcessResult yaml_usage = Run({"gen", "conf", "usage", "yaml"});
  EXPECT_EQ(yaml_usage.exit_code, 1);
  EXPECT_THAT(yaml_usage.err, HasSubstr("error=\"unsupported format yaml\""));

  const ProcessResult env = Run({"generate", "config", "env"});
  EXPECT_EQ(env.exit_code, 0);
  EXPECT_THAT(env.out, StartsWith("# tessaly configuration file\n\n"));
  // The line break in front of the name makes the match start at the beginning of a line, so an
  // entry that is commented out would not satisfy it. The following checks use the same device.
  EXPECT_THAT(env.out, HasSubstr("\nNAMESERVER_PORT=53\n"));
  EXPECT_THAT(env.out, HasSubstr("\nREQUEUE=5m0s\n"));
  // With --only-config the output keeps CONFIG, which this run sets, and leaves out LOG_LEVEL,
  // which it does not. The file is created first because a named file that is absent would end the
  // run.
  const ProcessResult only = Run({"generate", "config", "env", "--only-config"},
                                 {{"CONFIG", dir_.Write("c.yaml", "{}\n")}});
  EXPECT_EQ(only.exit_code, 0);
  EXPECT_THAT(only.out, HasSubstr("\nCONFIG=" + dir_.path() + "/c.yaml"));
  EXPECT_THAT(only.out, Not(HasSubstr("\nLOG_LEVEL=")));
  EXPECT_THAT(Run({"generate", "config", "toml"}).out, HasSubstr("requeue = \"5m0s\""));
  EXPECT_THAT(Run({"generate", "config", "yaml"}).out, HasSubstr("\nrequeue: \"5m0s\"\n"));

  const std::string man = dir_.path() + "/man";
  const std::string md = dir_.path() + "/md";
  ::mkdir(man.c_str(), 0700);
  ::mkdir(md.c_str(), 0700);
  // A date that cannot be parsed must fail before a page is written, hence the check for an empty
  // page. The next run uses the same directory with a valid year, which shows that the directory
  // itself was not the cause.
  const ProcessResult bad_date =
      Run({"generate", "doc", "manpage", man, "--current-date", "yesterday"});
  EXPECT_EQ(bad_date.exit_code, 1);
  EXPECT_EQ(ReadWholeFile(man + "/tessaly.1"), "");
  EXPECT_EQ(Run({"generate", "doc", "man", man, "--year", "2020"}).exit_code, 0);
  // The page date starts with the given year, and manual page source writes a hyphen as \-, so the
  // year is followed by a backslash.
  EXPECT_THAT(ReadWholeFile(man + "/tessaly-config-show.1"), HasSubstr("2020\\-"));
  EXPECT_EQ(Run({"generate", "doc", "md", md}).exit_code, 0);
  EXPECT_THAT(ReadWholeFile(md + "/tessaly_config_show.md"), HasSubstr("tessaly config show"));
}

// Each format sets log-level (so the info records show) and the controller option domain.
TEST_F(BinaryTest, EveryConfigFormatReachesTheRunStep) {
  // Formats with nesting put level below log, the properties family uses the flat name log-level,
  // and the environment formats use LOG_LEVEL. The prop document separates with a colon where
  // properties and props use an equals sign, so both separators are covered.
  const std::map<std::string, std::string> docs = {
      {"json", R"({"log": {"level": "info"}, "domain": "%s.example"})"},
      {"toml", "domain = \"%s.example\"\n[log]\nlevel = \"info\"\n"},
      {"yaml", "log:\n  level: info\ndomain: %s.example\n"},
      {"yml", "log:\n  level: info\ndomain: %s.example\n"},
      {"properties", "log-level = info\ndomain = %s.example\n"},
      {"props", "log-level = info\ndomain = %s.example\n"},
      {"prop", "log-level: info\ndomain: %s.example\n"},
      {"hcl", "log {\n  level = \"info\"\n}\ndomain = \"%s.example\"\n"},
      {"tfvars", "log = { level = \"info\" }\ndomain = \"%s.example\"\n"},
      {"dotenv", "LOG_LEVEL=info\nDOMAIN=%s.example\n"},
      {"env", "LOG_LEVEL=info\nDOMAIN=%s.example\n"},
      {"ini", "domain = %s.example\n[log]\nlevel = info\n"},
  };
  for (const std::string& ext : kExtensions) {
    SCOPED_TRACE(ext);
    std::string doc = docs.at(ext);
    // The two characters of %s are replaced by the extension, so the json file asks for
    // json.example. Each format thus has its own domain, and a value from another document cannot
    // pass for the right one. replace would throw if a document lacked the placeholder.
    doc.replace(doc.find("%s"), 2, ext);
    const std::string conf = dir_.Write("conf/tessaly." + ext, doc);
    const std::string log = Log("formats-" + ext + ".log");
    // The domain comes from the file alone.
    auto daemon =
        Start({"--config", conf, "--nameserver-address", "127.0.0.1", "--log-format", "text"}, log);
    // No option or variable sets the log level here, so this record depends on two values from the
    // file: level lets it be written, domain gives its content. A format from which one of them is
    // lost runs into the time limit of WaitFor.
    EXPECT_TRUE(WaitFor(log, "msg=\"Using domain for fqdns\" domain=" + ext + ".example"))
        << ReadWholeFile(log);
    Terminate(daemon, log);
  }
}

TEST_F(BinaryTest, OptionOverEnvironmentOverFile) {
  const std::string conf = dir_.Write("tessaly.yaml", "domain: file.example\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string want;
  };
  // The file is given in all three cases and each later case adds one stronger source:
  // file.example alone, then env.example above it, then opt.example above both. A wrong order of
  // precedence therefore shows as the domain of a weaker source.
  const Case cases[] = {
      {"file", {}, {}, "file.example"},
      {"environment over file", {{"DOMAIN", "env.example"}}, {}, "env.example"},
      {"option over environment",
       {{"DOMAIN", "env.example"}},
       {"-d", "opt.example"},
       "opt.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Log(std::string("precedence-") + c.name + ".log");
    // The case name becomes part of the log file name, blanks included, and no shell is involved
    // in this start that could split it.
    std::vector<std::string> args = {"--config",    conf,   "--nameserver-address", "127.0.0.1",
                                     "--log-level", "info", "--log-format",         "text"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto daemon = Start(args, log, c.env);
    EXPECT_TRUE(WaitFor(log, "msg=\"Using domain for fqdns\" domain=" + c.want))
        << ReadWholeFile(log);
    Terminate(daemon, log);
  }
}

TEST_F(BinaryTest, NameserverProtoFromTheEnvironment) {
  const std::string log = Log("proto.log");
  // The variable supplies the protocol while address and port come from the option and the default
  // 53; the expected record joins the three into one text.
  auto daemon = StartDaemon({"--log-level", "info", "--log-format", "text"}, log,
                            {{"NAMESERVER_PROTO", "tcp"}});
  EXPECT_TRUE(
      WaitFor(log, "msg=\"Using nameserver to check for fqdns\" nameserver=tcp:127.0.0.1:53"))
      << ReadWholeFile(log);
  Terminate(daemon, log);
}

TEST_F(BinaryTest, SigtermEndsTheRunCommandInOrder) {
  const std::string log = Log("sigterm.log");
  auto daemon = StartDaemon({"--log-level", "info", "--log-format", "text"}, log);
  // The signal comes once the run step has reached the manager, as the order below needs.
  ASSERT_TRUE(WaitFor(log, "msg=\"starting manager\"")) << ReadWholeFile(log);
  Terminate(daemon, log);
  const std::string out = ReadWholeFile(log);
  // InOrder takes one occurrence after the other, so this checks the sequence and leaves room for
  // other records in between. The level stands before the message within a text record, which is
  // why WARN comes first in the list.
  EXPECT_TRUE(
      InOrder(out, {"level=WARN", "msg=\"starting daemon\" command=tessaly version=" + kVersion,
                    "msg=\"Using domain for fqdns\" domain=cluster.test",
                    "msg=\"starting manager\"", "msg=\"received signal\" signal=terminated",
                    "msg=\"stopping daemon\" command=tessaly version=" + kVersion}))
      << out;
  // Neither --debug-address nor --debug-autostart is given and no SIGUSR2 is sent, so the
  // profiling server must leave no trace in the log.
  EXPECT_THAT(out, Not(HasSubstr("pprof")));
}

// At level trace the pre-run step writes the settings and the annotations; the daemon hook the
// build record.
TEST_F(BinaryTest, TraceRecordsOfThePreRunStep) {
  const std::string log = Log("trace.log");
  // Standard output is dropped so that the file holds the log stream alone; a single line of other
  // output would fail the JSON check below.
  auto daemon =
      StartDaemon({"--log-level", "trace", "--log-format", "json"}, log, {}, "1>/dev/null");
  // The nameserver record comes from the run step, after the pre-run step has written its records.
  // Waiting for it keeps SIGTERM from cutting the sequence short.
  ASSERT_TRUE(WaitFor(log, "Using nameserver to check for fqdns")) << ReadWholeFile(log);
  Terminate(daemon, log);
  std::map<std::string, nlohmann::json> records;
  std::istringstream lines(ReadWholeFile(log));
  for (std::string l; std::getline(lines, l);) {
    // With the third argument false, parse returns a discarded value for bad input and does not
    // throw, so the assertion can show the offending line.
    auto record = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << l;
    // emplace keeps the first record of each message and ignores later ones with the same text. A
    // record without msg makes at() throw, which fails the test.
    records.emplace(record.at("msg").get<std::string>(), record);
  }
  ASSERT_TRUE(records.contains("settings"));
  EXPECT_EQ(records["settings"].at("level"), "TRACE");
  EXPECT_EQ(records["settings"].at("settings").at("domain"), "cluster.test");
  EXPECT_EQ(records["settings"].at("settings").at("log").at("level"), "trace");
  ASSERT_TRUE(records.contains("annotations"));
  // The annotation values are strings, "true" included, whereas the JSON from the usage generator
  // carries primary as a real boolean. Comparing whole objects also rejects an additional
  // annotation.
  EXPECT_EQ(records["annotations"].at("annotations"),
            (nlohmann::json{{"commonname", "tessaly"}, {"primary", "true"}, {"type", "service"}}));
  ASSERT_TRUE(records.contains("verbose version info"));
  EXPECT_EQ(records["verbose version info"].at("level"), "DEBUG");
  EXPECT_EQ(records["verbose version info"].at("version_info").at("version"), kVersion);
}

// Also when the process was started with SIGINT ignored, as a shell starts background jobs.
TEST_F(BinaryTest, SigintEndsTheRunCommand) {
  const std::string log = Log("sigint.log");
  struct sigaction ign {
  }, old{};
  // An ignored signal stays ignored across exec, so the daemon begins with SIGINT switched off.
  // The test process ignores it just for the duration of the start and restores its own setting
  // right after, to stay interruptible itself.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old);
  auto daemon = StartDaemon({"--log-level", "info", "--log-format", "text"}, log);
  ::sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(WaitFor(log, "Using nameserver to check for fqdns")) << ReadWholeFile(log);
  // Stop is called directly because Terminate sends SIGTERM. A program that left the inherited
  // setting in place would not react to SIGINT, and the exit code or the records below would give
  // that away.
  const ProcessResult ended = daemon.Stop(SIGINT, 10s);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_THAT(ReadWholeFile(log), HasSubstr("msg=\"received signal\" signal=interrupt"));
  EXPECT_THAT(ReadWholeFile(log), HasSubstr("msg=\"stopping daemon\""));
}

// The run step's failures before the manager runs end the process with status 1 and the step's
// text.
TEST_F(BinaryTest, RunStepFailuresEndWithTheirStepText) {
  // An empty directory, so that the leader election case finds no namespace there, whatever the
  // machine running the test offers in the usual place.
  const std::string account = dir_.path() + "/no-service-account";
  ::mkdir(account.c_str(), 0700);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
    // This selects the expectations after the run: with true the manager must have logged its
    // start and the message must name the occupied address, with false the start record must be
    // absent.
    bool ran = false;  // the manager was started
  };
  // A metrics address that another socket holds.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back for
  // the case table.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening makes the port firmly taken: on Linux another socket cannot bind to it even with
  // SO_REUSEADDR. The socket stays open until the loop is done.
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The two webhook addresses fail without a KUBECONFIG being set, which shows that the address is
  // taken apart before a connection is needed. The leader election and metrics cases get a usable
  // kubeconfig, because their failures come later. The metrics failure comes last of all, once the
  // manager has begun to start.
  const Case cases[] = {
      {{"--webhooks-address", "9443"}, {}, "unable to split host:port: address 9443: missing port"},
      {{"--webhooks-address", "[::1]:https"},
       {},
       "unable to convert port to int: parsing \\\"https\\\": invalid syntax"},
      {{"--kubeconfig", dir_.Write("broken.kubeconfig", "clusters: [{\n")},
       {},
       "unable to get config: "},
      {{"--leaderelection-enabled"},
       {{"KUBECONFIG", DeadServerKubeconfig()}, {"TESSALY_SERVICE_ACCOUNT_DIR", account}},
       "unable to start manager: unable to find leader election namespace: not running "
       "in-cluster, please specify LeaderElectionNamespace"},
      {{"--metrics-address", in_use},
       {{"KUBECONFIG", DeadServerKubeconfig()}, {"WEBHOOKS_ENABLED", "false"}},
       "problem running manager: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ProcessResult r = RunFailing(c.args, c.env, c.error);
    if (c.ran) {
      EXPECT_THAT(r.err, HasSubstr("msg=\"starting manager\""));
      EXPECT_THAT(r.err, HasSubstr(in_use));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("starting manager")));
    }
    // The closing record belongs to a run step that succeeded; after a failure the process ends
    // with the error record and without it.
    EXPECT_THAT(r.err, Not(HasSubstr("stopping daemon")));
  }
  ::close(held);
}

// A value outside its option's domain ends the run before anything starts, with a message that
// names the option, the value and what it may be; the values at the edges of the domains start.
TEST_F(BinaryTest, OptionValuesOutsideTheirDomainEndTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The cases come from options and from the environment, and in both the message names the
  // option. It shows the parsed value, so REQUEUE=-90m is reported as -1h30m0s. The protocol is
  // compared with its case, so TCP is refused although tcp is valid.
  const Case cases[] = {
      {{"--nameserver-proto", "quic"},
       {},
       "invalid value \\\"quic\\\" for --nameserver-proto: one of udp, tcp, tcp-tls, udp4, "
       "udp6, tcp4, tcp6"},
      {{}, {{"NAMESERVER_PROTO", "TCP"}}, "invalid value \\\"TCP\\\" for --nameserver-proto"},
      {{"--nameserver-port", "0"},
       {},
       "invalid value \\\"0\\\" for --nameserver-port: a port from 1 to 65535"},
      {{"--nameserver-port", "65536"}, {}, "invalid value \\\"65536\\\" for --nameserver-port"},
      {{"--metrics-address", "127.0.0.1:70000"},
       {},
       "invalid value \\\"127.0.0.1:70000\\\" for --metrics-address: host:port with a port "
       "up to 65535 (0: any free port), or 0 to switch the server off"},
      {{"--health-address", ":-1"}, {}, "invalid value \\\":-1\\\" for --health-address"},
      {{"--health-address", "localhost"},
       {},
       "invalid value \\\"localhost\\\" for --health-address"},
      {{"--webhooks-address", ":65536"},
       {},
       "invalid value \\\":65536\\\" for --webhooks-address: host:port with a port up to "
       "65535 (0 or less: 9443)"},
      {{"--requeue", "-1s"},
       {},
       "invalid value \\\"-1s\\\" for --requeue: a duration of 0s or more"},
      {{}, {{"REQUEUE", "-90m"}}, "invalid value \\\"-1h30m0s\\\" for --requeue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ProcessResult r = RunFailing(c.args, c.env, c.error);
    // The run step logs its domain early on, so the absence of that record shows that the check
    // came before any of its work.
    EXPECT_THAT(r.err, Not(HasSubstr("Using domain for fqdns")));
  }

  // The edges: a pinned address family, the highest ports, the webhook's default port, a requeue
  // of nothing, and the metrics and health servers on any free port, each logging the port bound.
  const std::string log = Log("edges.log");
  // The options for metrics and health override the value 0 from DaemonEnv and bring both servers
  // up. Webhooks stay disabled there, so for --webhooks-address :0 the test covers that the value
  // is accepted, not that a server listens.
  auto daemon =
      StartDaemon({"--log-level", "info", "--log-format", "text", "--nameserver-proto", "udp6",
                   "--nameserver-port", "65535", "--webhooks-address", ":0", "--requeue", "0s",
                   "--metrics-address", "127.0.0.1:0", "--health-address", ":0"},
                  log);
  EXPECT_TRUE(WaitFor(log, "msg=\"starting manager\"")) << ReadWholeFile(log);
  for (const auto& [server, host] :
       {std::pair{"metrics server", "127.0.0.1"}, std::pair{"health probe server", ""}}) {
    SCOPED_TRACE(server);
    // The host is part of the needle: the metrics address keeps its loopback host, while the
    // health address has none and appears as a bare colon with the port.
    const std::string needle = std::string("server=\"") + server + "\" address=" + host + ":";
    ASSERT_TRUE(WaitFor(log, needle)) << ReadWholeFile(log);
    const std::string text = ReadWholeFile(log);
    // The digits directly behind the needle are the port, and atoi stops at the first other
    // character. The assertion above has made sure that the needle is there, so find cannot return
    // npos. A result above 0 proves that the port really bound was logged and not the requested 0.
    const int port = std::atoi(text.c_str() + text.find(needle) + needle.size());
    EXPECT_GT(port, 0) << text;
    EXPECT_EQ(
        FetchWhenUp(port, server == std::string("metrics server") ? "/metrics" : "/healthz").status,
        200)
        << text;
  }
  Terminate(daemon, log);
}

// The manager's servers of the run step: readiness with its check "ping" and the manager's
// "informer-sync" (not ready: no API server answers, so the caches never sync), the metrics with
// the API client's request counts, and the Definition webhook over TLS, whose answer follows the
// validation switch and the installed validator (deletions always pass it, a Definition without
// spec does not). Dry-run changes none of it.
TEST_F(BinaryTest, TheManagerServesReadinessMetricsAndTheDefinitionWebhook) {
  auto ca = TestCa::Make(dir_.path());
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  // The certificate is issued into dir_, which is the directory passed as --webhooks-cert-dir, so
  // this has to happen before the daemon starts.
  ASSERT_TRUE(ca->Issue("tls").has_value());
  // The object has a name and a namespace but no spec. That does not matter for a deletion, which
  // carries it as oldObject, and it is the very defect the later CREATE request needs.
  const std::string review =
      R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1","request":{"uid":"u-7",)"
      R"("operation":"DELETE","oldObject":{"apiVersion":"service.qel.vorn/v1","kind":"Definition",)"
      R"("metadata":{"name":"db","namespace":"acme"}}}})";
  for (const bool validation : {true, false}) {
    SCOPED_TRACE(validation ? "validation" : "no validation");
    // The ports are chosen before the start because the test has to know where to send its
    // requests. They are new for each of the two rounds.
    const int health = FreeLoopbackPort(), metrics = FreeLoopbackPort(),
              webhook = FreeLoopbackPort();
    const std::string log = Log(std::string("servers-") + (validation ? "on" : "off") + ".log");
    std::vector<std::string> args = {
        "--log-format",
        "text",
        "--log-level",
        "info",
        "--health-address",
        "127.0.0.1:" + std::to_string(health),
        "--metrics-address",
        "127.0.0.1:" + std::to_string(metrics),
        "--webhooks-address",
        "127.0.0.1:" + std::to_string(webhook),
        "--webhooks-cert-dir",
        dir_.path(),
        std::string("--validation-enabled=") + (validation ? "true" : "false")};
    if (!validation) args.push_back("--dry-run");
    auto daemon = StartDaemon(args, log, {{"WEBHOOKS_ENABLED", "true"}});
    ASSERT_TRUE(WaitFor(log, "msg=\"starting manager\"")) << ReadWholeFile(log);

    // The first answer is taken as it is, since 500 is the expected one here. The body lists both
    // checks, with a minus for the failed one, and the separate path for ping shows that a single
    // check can pass while the total fails.
    const Fetched ready = FetchWhenUp(health, "/readyz");
    EXPECT_EQ(ready.status, 500) << ReadWholeFile(log);
    EXPECT_EQ(ready.body,
              "[-]informer-sync failed: reason withheld\n[+]ping ok\nreadyz check failed\n");
    EXPECT_EQ(FetchWhenUp(health, "/readyz/ping").status, 200);

    httplib::SSLClient client("127.0.0.1", webhook);
    client.set_ca_cert_path(ca->ca_cert);
    // The client trusts the test's own authority and verifies the server, so a webhook that
    // presented some other certificate would never answer and the status would stay 0.
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(2);
    // The record "starting manager" does not yet mean that the webhook listens, so the request is
    // repeated until some response arrives, 250 times at most. Any HTTP status ends the loop and
    // is left to the caller to judge.
    const auto post = [&](const std::string& body) {
      Fetched answer;
      for (int i = 0; i < 250 && answer.status == 0; ++i) {
        if (auto res =
                client.Post("/validate-service-qel-vorn-v1-definition", body, "application/json")) {
          answer = {res->status, res->body};
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
      return answer;
    };
    const Fetched answer = post(review);
    ASSERT_EQ(answer.status, 200) << ReadWholeFile(log);
    const auto response = nlohmann::json::parse(answer.body).at("response");
    EXPECT_EQ(response.at("uid"), "u-7");
    EXPECT_EQ(response.at("allowed"), true) << answer.body;
    // The deletion is turned into a creation by two replacements of exact length: DELETE has 6
    // characters and oldObject has 9. Both take the first occurrence, so the review text must not
    // use these words earlier.
    std::string create = review;
    create.replace(create.find("DELETE"), 6, "CREATE");
    create.replace(create.find("oldObject"), 9, "object");
    const Fetched created = post(create);
    ASSERT_EQ(created.status, 200) << ReadWholeFile(log);
    const auto judged = nlohmann::json::parse(created.body).at("response");
    // With validation on, the request without a spec is refused; with it off, the same request is
    // allowed. The comparison with !validation covers both rounds.
    EXPECT_EQ(judged.at("allowed"), !validation) << created.body;
    if (validation) EXPECT_EQ(judged.at("status").at("reason"), ".spec: is required");

    // The informers' lists reach no server; the registry counts them all the same.
    Fetched scraped;
    // FetchWhenUp would not do here: the server may answer before the first failed request has
    // been counted. The loop therefore waits for the content, and the last body remains in scraped
    // so that a failed check can show it.
    for (int i = 0; i < 250; ++i) {
      scraped = Fetch(metrics, "/metrics");
      if (scraped.body.find("rest_client_requests_total{code=\"<error>\",method=\"GET\"}") !=
          std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(scraped.body,
                HasSubstr("rest_client_requests_total{code=\"<error>\",method=\"GET\"}"));
    Terminate(daemon, log);
  }
}

TEST_F(BinaryTest, LogFormatsAndStreams) {
  struct Case {
    std::string format;
    std::string target;
    std::string drop;  // the other stream goes to /dev/null
    std::string record;
  };
  // Each case drops the stream that should carry no log, so a record sent to the wrong one is lost
  // and the wait fails. The json record is empty because that line is parsed below. In the pretty
  // format the level stands between the terminal codes for bright green and reset, followed by a
  // faint source with a shorter path.
  const Case cases[] = {
      {"json", "stderr", "1>/dev/null", ""},
      {"text", "stdout", "2>/dev/null", "level=INFO source=cmd/tessaly/root.cpp:"},
      {"keyvalue", "stderr", "1>/dev/null", "level=INFO source=cmd/tessaly/root.cpp:"},
      {"pretty", "stdout", "2>/dev/null", "\x1b[92mINF\x1b[0m \x1b[2mtessaly/root.cpp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.target);
    const std::string log = Log("format-" + c.format + ".log");
    auto daemon =
        StartDaemon({"--log-level", "info", "--log-format", c.format, "--log-target", c.target},
                    log, {}, c.drop);
    ASSERT_TRUE(WaitFor(log, "Using nameserver to check for fqdns")) << ReadWholeFile(log);
    Terminate(daemon, log);
    const std::string out = ReadWholeFile(log);
    std::string domain_line;
    std::istringstream lines(out);
    // The line that holds the domain record is picked out, because the detailed checks are about
    // one record and the json branch must parse exactly one object.
    for (std::string l; std::getline(lines, l);) {
      if (l.find("Using domain for fqdns") != std::string::npos) domain_line = l;
    }
    ASSERT_FALSE(domain_line.empty()) << out;
    if (c.format == "json") {
      const auto record = nlohmann::json::parse(domain_line);
      EXPECT_EQ(record.at("level"), "INFO");
      EXPECT_EQ(record.at("msg"), "Using domain for fqdns");
      EXPECT_EQ(record.at("domain"), "cluster.test");
      // The source names the file inside the repository and the function by its name alone.
      EXPECT_TRUE(record.at("source").contains("line"));
      EXPECT_EQ(record.at("source").at("file"), "cmd/tessaly/root.cpp");
      const std::string function = record.at("source").at("function");
      EXPECT_FALSE(function.empty());
      EXPECT_EQ(function.find_first_of(" ,"), std::string::npos) << function;
    } else {
      EXPECT_THAT(domain_line, HasSubstr(c.record));
      EXPECT_THAT(domain_line, HasSubstr("cluster.test"));
    }
    // The records from the end of the run must reach the same stream as those from its beginning.
    EXPECT_THAT(out, HasSubstr("received signal"));
    EXPECT_THAT(out, HasSubstr("stopping daemon"));
  }
}

TEST_F(BinaryTest, LogFileIsCreatedGroupWritableAndAppended) {
  const std::string path = dir_.path() + "/logs/tessaly.log";
  ::mkdir((dir_.path() + "/logs").c_str(), 0700);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The daemon
  // inherits the restored value, and the expected file mode is computed from it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The second round waits for two nameserver records in the same file. If the file were emptied
  // at start, the count would stop at one and the wait would fail. The program's own streams must
  // remain empty, as the log goes to the file alone.
  for (std::size_t run = 1; run <= 2; ++run) {
    const std::string out = Log("file-run-" + std::to_string(run) + ".log");
    auto daemon = StartDaemon({"--log-level", "info", "--log-format", "text", "--log-target",
                               "file", "--log-file-path", path},
                              out);
    EXPECT_TRUE(WaitFor(path, "Using nameserver to check for fqdns", run)) << ReadWholeFile(path);
    Terminate(daemon, out);
    EXPECT_EQ(ReadWholeFile(out), "");
  }
  const std::string records = ReadWholeFile(path);
  EXPECT_EQ(Count(records, "msg=\"starting daemon\""), 2u) << records;
  EXPECT_EQ(Count(records, "msg=\"received signal\""), 2u) << records;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The program asks for 0660 and the mask takes its bits away: with a mask of 022 the result is
  // 0640, with 002 it stays 0660.
  EXPECT_EQ(st.st_mode & 07777, 0660 & ~mask);
}

TEST_F(BinaryTest, BadLogSettingsEndBeforeTheRunStep) {
  const std::string missing_dir = dir_.path() + "/nowhere/tessaly.log";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Names of levels, targets and formats must match exactly, so File and JSON are refused where
  // file and json are accepted. A log file in a directory that does not exist is an error; the
  // directory is not created.
  const Case cases[] = {
      {{}, {{"LOG_LEVEL", ""}}, "unknown log level: "},
      {{"--log-level", "fatal"}, {}, "unknown log level: fatal"},
      {{"--log-target", "file"}, {}, "log file path required, but was: "},
      {{"--log-target", "file", "--log-file-path", missing_dir},
       {},
       "open " + missing_dir + ": no such file or directory"},
      {{"--log-target", "File"}, {}, "unknown log target defined"},
      {{"--log-format", "JSON"}, {}, "unknown log format: JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"--domain", "cluster.test", "--nameserver-address",
                                     "127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = Run(args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    // The closing quote and the line end are part of the needle, so here the whole message is
    // compared, unlike in RunFailing. That helper would not fit in any case, since it sets a log
    // format and level of its own.
    EXPECT_THAT(r.err, HasSubstr("Command execution failed error=\"" + c.error + "\"\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("starting daemon")));
  }
}

TEST_F(BinaryTest, Sigusr2SwitchesTheProfilingServer) {
  const int port = FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string log = Log("usr2.log");
  auto daemon =
      StartDaemon({"--log-level", "info", "--log-format", "text", "--debug-address", address}, log);
  ASSERT_TRUE(WaitFor(log, "Using nameserver to check for fqdns")) << ReadWholeFile(log);
  // The address alone does not start the server, so a single attempt must fail before the signal
  // is sent.
  EXPECT_EQ(Fetch(port, "/debug/pprof/cmdline").status, 0);

  daemon.Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor(log, "msg=\"starting pprof server\" address=" + address))
      << ReadWholeFile(log);
  const Fetched cmdline = FetchWhenUp(port, "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The command line is returned with a zero byte between arguments. Adding the character to a
  // std::string keeps it, whereas a string literal with a zero inside would be cut off at that
  // point.
  EXPECT_THAT(cmdline.body, HasSubstr(std::string("--debug-address") + '\0' + address));
  EXPECT_EQ(Fetch(port, "/elsewhere").status, 404);

  daemon.Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor(log, "msg=\"stopped pprof server\"")) << ReadWholeFile(log);
  // One attempt without a retry: when the stop record appears, the port must already be closed.
  EXPECT_EQ(Fetch(port, "/debug/pprof/cmdline").status, 0);

  Terminate(daemon, log);
  const std::string out = ReadWholeFile(log);
  // Both switches are recorded, and the signal name is in quotes because it contains blanks. The
  // stop record occurs once: the server is already off when SIGTERM arrives, so the shutdown adds
  // no second one.
  EXPECT_EQ(Count(out, "msg=\"received signal\" signal=\"user defined signal 2\""), 2u) << out;
  EXPECT_EQ(Count(out, "stopped pprof server"), 1u) << out;
}

TEST_F(BinaryTest, AutostartedProfilingServer) {
  const int port = FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string log = Log("autostart.log");
  // The server is switched on by the environment here, while ProfilingAddressInUse uses the option
  // --debug-autostart for the same setting.
  auto daemon =
      StartDaemon({"--log-format", "text", "--log-level", "info", "--debug-address", address}, log,
                  {{"DEBUG_AUTOSTART", "true"}});
  ASSERT_TRUE(WaitFor(log, "msg=\"starting pprof server\"")) << ReadWholeFile(log);
  EXPECT_EQ(FetchWhenUp(port, "/debug/pprof/cmdline").status, 200);

  // SIGUSR2 stops it and starts it again.
  daemon.Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor(log, "msg=\"stopped pprof server\"")) << ReadWholeFile(log);
  EXPECT_EQ(Fetch(port, "/debug/pprof/cmdline").status, 0);
  daemon.Signal(SIGUSR2);
  // The record of the first start is still in the log, so a wait for one occurrence would return
  // at once, before the second start had happened.
  ASSERT_TRUE(WaitFor(log, "msg=\"starting pprof server\"", 2)) << ReadWholeFile(log);
  EXPECT_EQ(FetchWhenUp(port, "/debug/pprof/cmdline").status, 200);

  // SIGTERM with the server running: the post-run records, then the server stops.
  Terminate(daemon, log);
  const std::string out = ReadWholeFile(log);
  EXPECT_TRUE(InOrder(out, {"msg=\"received signal\" signal=terminated", "msg=\"stopping daemon\"",
                            "msg=\"stopped pprof server\""}))
      << out;
  EXPECT_EQ(Fetch(port, "/debug/pprof/cmdline").status, 0);
}

TEST_F(BinaryTest, ProfilingAddressInUse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The address is one that this test is already listening on, so the profiling server cannot bind
  // to it. The socket is closed after the daemon has ended.
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const std::string log = Log("inuse.log");
  auto daemon =
      StartDaemon({"--log-format", "text", "--debug-autostart", "--debug-address", address}, log);
  ASSERT_TRUE(WaitFor(log, "msg=\"unable to start pprof server\" error=")) << ReadWholeFile(log);
  // The start is announced before the attempt to bind, so the failure follows the announcement and
  // does not replace it.
  EXPECT_TRUE(
      InOrder(ReadWholeFile(log), {"starting pprof server", "unable to start pprof server"}));
  // After a failed start the switch still counts as on: the next SIGUSR2 goes to the stopping side
  // and writes its record. The daemon itself carries on regardless of the failure, and Terminate
  // expects its normal exit with code 0.
  daemon.Signal(SIGUSR2);
  EXPECT_TRUE(WaitFor(log, "msg=\"stopped pprof server\"")) << ReadWholeFile(log);
  Terminate(daemon, log);
  ::close(fd);
}

// A non-operational command blocked on a full output pipe: it has one thread and blocks no
// signal, and SIGINT ends it the default way.
TEST_F(BinaryTest, NonoperationalCommandsKeepTheDefaultSignalEffect) {
  // A test started in the background by a shell may have SIGINT ignored, which the child would
  // inherit.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &dfl, &old);
  // The assertions in the loop return from the test early, so the old SIGINT setting is restored
  // by a destructor, which runs on each way out.
  struct Restore {
    struct sigaction* old;
    ~Restore() { ::sigaction(SIGINT, old, nullptr); }
  } restore{&old};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"generate", "config", "env"},
        std::vector<std::string>{"completion", "bash"}}) {
    SCOPED_TRACE(args.front());
    // Both rounds use the same name, so the pipe of the previous round is removed before a new,
    // empty one is made.
    const std::string fifo = dir_.path() + "/out.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end has to be opened first: without a reader, a non-blocking open for writing
    // fails. It stays open until the command has ended, because a pipe without a reader would end
    // the command with SIGPIPE instead of blocking it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    // Blocks of 4096 bytes are written to a Linux pipe whole or not at all, so the loop ends with
    // no room left; a pipe of 65536 bytes takes 16 of them. The write then fails instead of
    // waiting, since the descriptor is non-blocking.
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);

    ProcessSpec spec;
    spec.program = kBinary;
    spec.args = args;
    spec.env = Env();
    spec.clear_env = true;
    // The pipe takes the place of the log file, so the command's first write to it has to wait for
    // room that nobody makes.
    auto cmd = BackgroundProcess::Start(spec, fifo);
    ASSERT_TRUE(cmd.has_value());
    const std::string proc = "/proc/" + std::to_string(cmd->pid());
    bool blocked = false;
    for (int i = 0; i < 1000 && !blocked; ++i) {
      const std::string syscall = ReadWholeFile(proc + "/syscall");
      // The first number in the syscall file is that of the current system call, and 1 is write on
      // x86-64; the blank after it keeps 10 or 17 from matching. On other architectures, or where
      // the file cannot be read, the name of the kernel function in wchan serves instead. The loop
      // allows about 10 seconds.
      blocked = syscall.starts_with("1 ") ||
                ReadWholeFile(proc + "/wchan").find("pipe_write") != std::string::npos;
      if (!blocked) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(blocked);
    const std::string status = ReadWholeFile(proc + "/status");
    EXPECT_THAT(status, HasSubstr("\nThreads:\t1\n"));
    const auto sigblk = status.find("\nSigBlk:\t");
    ASSERT_NE(sigblk, std::string::npos);
    // The label with its line break and tab has 9 characters, and the mask behind it is 16
    // hexadecimal digits, which fit the 64 bits of the variable.
    const unsigned long long blocked_mask = std::stoull(status.substr(sigblk + 9, 16), nullptr, 16);
    for (int sig : {SIGINT, SIGTERM, SIGUSR2}) {
      // Signal n has bit n - 1 in the mask. SIGINT is 2 and thus has the value 0x2, SIGTERM is 15
      // and has 0x4000.
      EXPECT_EQ(blocked_mask & (1ULL << (sig - 1)), 0u) << sig;
    }
    const ProcessResult ended = cmd->Stop(SIGINT, 10s);
    EXPECT_FALSE(ended.timed_out);
    // Here the signal itself must have ended the process, in contrast to Terminate, which expects
    // 0 in this field. A command that caught SIGINT and exited by itself would fail this check.
    EXPECT_EQ(ended.signal, SIGINT);
    ::close(reader);
  }
}

}  // namespace
}  // namespace tessaly::testing
