/*
 * Works out how to reach the API server and with which credentials, and returns either a Config or
 * an error that names the source at fault. LoadConfig takes the files in KUBECONFIG if it is set,
 * else the service account of the pod, else the kubeconfig in the home directory. Kubeconfig files
 * are first merged by name and only then is the current context followed to its cluster and user,
 * so a context may use entries of another file. Each entry remembers its file, because relative
 * paths count from that file's directory.
 */
#include "kube/rest/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <string_view>
#include <utility>

#include "apis/record/json_impl.h"  // DecodeBase64
#include "utils/conv/duration.h"
#include "utils/file/file.h"

namespace tessaly::kube::rest {

namespace {

// Limits handed to the file reader: 16 MiB for a kubeconfig, which may embed certificates, and 1
// MiB for a single certificate, key or token file.
constexpr std::size_t kMaxKubeconfigBytes = 16 << 20;
constexpr std::size_t kMaxCredentialBytes = 1 << 20;
constexpr std::string_view kDefaultServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";

// An unset variable and an empty one look the same to callers. The null check is needed because a
// string cannot be made from a null pointer.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Token and namespace files often end in a line break, which must not become part of the value. A
// text of nothing but blanks becomes empty.
std::string TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Works on the text alone: "conf/dev" gives "conf", a bare "dev" gives "." and "/dev" gives "/".
std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A path named in a kubeconfig, relative to the directory of that file.
std::string Resolve(const std::string& path, const std::string& base_dir) {
  // An empty path stays empty, so that callers can still see that none was given. Otherwise
  // "pki/ca.crt" named in /etc/kube/config becomes /etc/kube/pki/ca.crt.
  if (path.empty() || path.front() == '/') return path;
  return base_dir + "/" + path;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as absent. A file that is there but cannot be examined, say for lack of
  // permission, counts as existing, so that reading it later reports the real cause instead of
  // skipping it. errno is looked at only after stat has failed.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// One named entry of a kubeconfig (a cluster, user or context) and the file it came from.
struct Entry {
  // The node shares ownership of the parsed document, so it stays usable after the root in
  // MergeFile is gone.
  YAML::Node body;
  std::string file;
};

// What all files add up to. The maps are keyed by entry name, and the first file to name an entry
// or a current context wins.
struct Merged {
  std::map<std::string, Entry> clusters, users, contexts;
  std::string current_context;
};

// The text of `key` in a mapping; empty when absent or null.
Result<std::string> Text(const YAML::Node& map, const char* key, const std::string& where) {
  // Looking up through a const node adds nothing to the document. An absent key gives an invalid
  // node, and asking that for its type throws, so the test for absence has to come first.
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return std::string();
  if (!v.IsScalar()) return Fail(Errorf("%s.%s must be a text", where, key));
  // The scalar is taken as it is written, so an unquoted 123 is accepted and read as the text
  // "123".
  return v.Scalar();
}

// Absent and null both mean false. The YAML library also takes words such as yes and off, and
// quotes make no difference, since only the text of the scalar is decoded.
Result<bool> Flag(const YAML::Node& map, const char* key, const std::string& where) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return false;
  bool out = false;
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out)) {
    return Fail(Errorf("%s.%s must be true or false", where, key));
  }
  return out;
}

// Adds the entries of one list (clusters, users, contexts) of a file; names already known stay.
Error MergeList(const YAML::Node& root, const char* list, const char* body_key,
                const std::string& file, std::map<std::string, Entry>& into) {
  const YAML::Node items = root[list];
  if (!items || items.IsNull()) return {};
  if (!items.IsSequence()) return Errorf("%s must be a list", list);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const YAML::Node item = items[i];
    // The position, such as users[0], is used in messages because the name may be the very thing
    // that is wrong.
    const std::string where = Sprintf("%s[%d]", list, i);
    if (!item.IsMap()) return Errorf("%s must be a mapping", where);
    Result<std::string> name = Text(item, "name", where);
    if (!name) return name.error();
    if (name->empty()) return Errorf("%s has no name", where);
    YAML::Node body = item[body_key];
    if (body && !body.IsNull() && !body.IsMap()) {
      return Errorf("%s.%s must be a mapping", where, body_key);
    }
    if (!body || body.IsNull()) body = YAML::Node(YAML::NodeType::Map);
    // An existing name is left alone, so the earlier file wins, and within one file the earlier
    // entry does. Entries are never combined field by field.
    into.try_emplace(*name, Entry{body, file});
  }
  return {};
}

Error MergeFile(const std::string& file, const std::string& text, Merged& merged) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception& e) {
    return Errorf("unable to parse kubeconfig %s: %s", file, e.what());
  }
  // An empty file is valid and adds nothing.
  if (!root || root.IsNull()) return {};
  if (!root.IsMap())
    return Errorf("unable to load kubeconfig %s: the document must be a mapping", file);
  // Puts the file name in front while %w keeps the inner error recognisable to Is.
  const auto wrap = [&](const Error& err) {
    return Errorf("unable to load kubeconfig %s: %w", file, err);
  };
  if (Error err = MergeList(root, "clusters", "cluster", file, merged.clusters)) return wrap(err);
  if (Error err = MergeList(root, "users", "user", file, merged.users)) return wrap(err);
  if (Error err = MergeList(root, "contexts", "context", file, merged.contexts)) return wrap(err);
  Result<std::string> current = Text(root, "current-context", "kubeconfig");
  if (!current) return wrap(current.error());
  // The first file with a non-empty value decides, even if the context it names is defined in a
  // later file.
  if (merged.current_context.empty()) merged.current_context = *current;
  return {};
}

// The resolved path of a file value, checked to be readable now so that a missing or unreadable
// file shows here, with the key that names it.
Error FileValue(const Entry& entry, const char* key, const std::string& where, std::string& file) {
  // The key is optional: when it is absent, file stays empty and there is no error.
  Result<std::string> path = Text(entry.body, key, where);
  if (!path) return path.error();
  file = Resolve(*path, DirOf(entry.file));
  if (file.empty()) return {};
  // The content is read as a test and then dropped; only the path is kept in the configuration.
  Result<std::string> bytes = file::ReadFile(file, kMaxCredentialBytes);
  if (!bytes) return Errorf("%s.%s: unable to read %s: %w", where, key, file, bytes.error());
  return {};
}

// The bytes of a *-data value, or the path of the file value; data wins.
Error DataOrFile(const Entry& entry, const char* data_key, const char* file_key,
                 const std::string& where, std::string& data, std::string& file) {
  Result<std::string> encoded = Text(entry.body, data_key, where);
  if (!encoded) return encoded.error();
  // The file key is looked at only when there is no inline data. With both present, a file that
  // cannot be read causes no error.
  if (encoded->empty()) return FileValue(entry, file_key, where, file);
  std::size_t bad = 0;
  if (!record::json::DecodeBase64(*encoded, data, bad)) {
    // A failed decode may leave a partial result, which must not pass for a credential.
    data.clear();
    return Errorf("%s.%s is not valid base64 (at offset %d)", where, data_key, bad);
  }
  return {};
}

// The versions of the exec credential protocol accepted below. The comparison is exact, so an
// entry without apiVersion is refused as well.
constexpr std::string_view kExecV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kExecV1beta1 = "client.authentication.k8s.io/v1beta1";

// The `exec` of a user entry, or nothing when it has none.
Result<std::optional<ExecConfig>> ExecOf(const Entry& entry, const std::string& user,
                                         const std::string& uw) {
  const YAML::Node body = entry.body["exec"];
  // An empty optional means that the user has no plugin, which is fine; a Fail means that one is
  // set but cannot be used.
  if (!body || body.IsNull()) return std::optional<ExecConfig>();
  const std::string where = uw + ".exec";
  if (!body.IsMap()) return Fail(Errorf("%s must be a mapping", where));
  ExecConfig exec;
  exec.user = user;
  Result<std::string> api_version = Text(body, "apiVersion", where);
  if (!api_version) return Fail(api_version.error());
  if (*api_version != kExecV1 && *api_version != kExecV1beta1) {
    return Fail(Errorf("%s.apiVersion must be %s or %s, not \"%s\"", where, kExecV1, kExecV1beta1,
                       *api_version));
  }
  exec.api_version = *api_version;
  // With the file in /etc/kube, "bin/login" becomes /etc/kube/bin/login while a plain "login" is
  // kept as it is. The slash is what tells the two apart.
  Result<std::string> command = Text(body, "command", where);
  if (!command) return Fail(command.error());
  if (command->empty()) return Fail(Errorf("%s has no command", where));
  // A path is taken from the file's directory; a bare name is looked up in PATH when it runs.
  exec.command =
      command->find('/') == std::string::npos ? *command : Resolve(*command, DirOf(entry.file));
  // An absent or null list means no arguments. Numbers and flags are passed on as they are
  // written, so an unquoted 5 becomes "5".
  if (const YAML::Node args = body["args"]; args && !args.IsNull()) {
    if (!args.IsSequence()) return Fail(Errorf("%s.args must be a list", where));
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].IsScalar()) return Fail(Errorf("%s.args[%d] must be a text", where, i));
      exec.args.push_back(args[i].Scalar());
    }
  }
  if (const YAML::Node env = body["env"]; env && !env.IsNull()) {
    if (!env.IsSequence()) return Fail(Errorf("%s.env must be a list", where));
    for (std::size_t i = 0; i < env.size(); ++i) {
      const std::string ew = Sprintf("%s.env[%d]", where, i);
      if (!env[i].IsMap()) return Fail(Errorf("%s must be a mapping", ew));
      Result<std::string> name = Text(env[i], "name", ew);
      if (!name) return Fail(name.error());
      Result<std::string> value = Text(env[i], "value", ew);
      if (!value) return Fail(value.error());
      // A variable is handed to a process as NAME=value, cut at the first equals sign. The name
      // "A=B" with the value "c" would arrive as A with the value "B=c", and a null character
      // would end the text early.
      if (name->empty() || name->find('=') != std::string::npos ||
          name->find('\0') != std::string::npos) {
        return Fail(Errorf("%s.name must be a variable name", ew));
      }
      exec.env.emplace_back(*name, *value);
    }
  }
  Result<bool> cluster_info = Flag(body, "provideClusterInfo", where);
  if (!cluster_info) return Fail(cluster_info.error());
  exec.provide_cluster_info = *cluster_info;
  Result<std::string> mode = Text(body, "interactiveMode", where);
  if (!mode) return Fail(mode.error());
  // Tested before the general check below, so that a valid but unusable mode gets its own
  // explanation. The mode is checked and not stored.
  if (*mode == "Always") {
    return Fail(
        Errorf("%s.interactiveMode is \"Always\", which is not supported: the process has "
               "no terminal; use \"Never\" or \"IfAvailable\"",
               where));
  }
  // A mode that is not given is accepted.
  if (!mode->empty() && *mode != "Never" && *mode != "IfAvailable") {
    return Fail(
        Errorf("%s.interactiveMode must be \"Never\", \"IfAvailable\" or \"Always\", not "
               "\"%s\"",
               where, *mode));
  }
  return std::optional<ExecConfig>(std::move(exec));
}

// The forms of a kubeconfig that this client does not speak: refused by name, so that nothing
// goes out without the credential the file means.
Error Unsupported(const Entry& user, const std::string& uw) {
  // A key with a null value counts as not set, as it does elsewhere in this file.
  if (const YAML::Node p = user.body["auth-provider"]; p && !p.IsNull()) {
    return Errorf("%s uses auth-provider, which is not supported: use an exec credential plugin",
                  uw);
  }
  // One of the two is enough for a refusal; they need not appear together.
  for (const char* key : {"username", "password"}) {
    if (const YAML::Node v = user.body[key]; v && !v.IsNull()) {
      return Errorf(
          "%s uses username and password, which is not supported: use a token, a client "
          "certificate or an exec credential plugin",
          uw);
    }
  }
  return {};
}

// Follows the current context to its cluster and then to its user, and stops at the first problem.
// The names are quoted in the messages because the entries may come from different files.
Result<Config> ConfigOf(const Merged& m) {
  if (m.current_context.empty()) return Fail(Error::New("no current context is set"));
  const auto context = m.contexts.find(m.current_context);
  if (context == m.contexts.end()) {
    return Fail(Errorf("context \"%s\" is not defined", m.current_context));
  }
  const std::string context_where = Sprintf("context \"%s\"", m.current_context);
  Result<std::string> cluster_name = Text(context->second.body, "cluster", context_where);
  if (!cluster_name) return Fail(cluster_name.error());
  Result<std::string> user_name = Text(context->second.body, "user", context_where);
  if (!user_name) return Fail(user_name.error());
  // The cluster is required, whereas a context without a user is allowed and handled further down.
  if (cluster_name->empty()) return Fail(Errorf("%s names no cluster", context_where));
  const auto cluster = m.clusters.find(*cluster_name);
  if (cluster == m.clusters.end()) {
    return Fail(Errorf("cluster \"%s\" of %s is not defined", *cluster_name, context_where));
  }

  Config config;
  const std::string cw = Sprintf("cluster \"%s\"", *cluster_name);
  Result<std::string> server = Text(cluster->second.body, "server", cw);
  if (!server) return Fail(server.error());
  if (server->empty()) return Fail(Errorf("%s has no server", cw));
  config.host = *server;
  // A server given without a scheme gets https, so host:6443 is never contacted in plain text by
  // default. Slashes at the end are then cut, so that a path can be added with its own leading
  // slash.
  if (config.host.find("://") == std::string::npos) config.host = "https://" + config.host;
  while (config.host.ends_with('/')) config.host.pop_back();
  Result<bool> insecure = Flag(cluster->second.body, "insecure-skip-tls-verify", cw);
  if (!insecure) return Fail(insecure.error());
  config.insecure = *insecure;
  Result<std::string> server_name = Text(cluster->second.body, "tls-server-name", cw);
  if (!server_name) return Fail(server_name.error());
  config.tls_server_name = *server_name;
  // An error instead of silence: ignoring the setting would send the traffic by another route than
  // the one the file asks for.
  if (const YAML::Node proxy = cluster->second.body["proxy-url"]; proxy && !proxy.IsNull()) {
    return Fail(Errorf(
        "%s sets proxy-url, which is not supported: the API server must be reachable directly",
        cw));
  }
  if (Error err = DataOrFile(cluster->second, "certificate-authority-data", "certificate-authority",
                             cw, config.ca_data, config.ca_file)) {
    return Fail(err);
  }

  if (user_name->empty()) return config;  // anonymous
  const auto user = m.users.find(*user_name);
  // A name that leads nowhere is an error. Treating it as anonymous would turn a typing mistake
  // into puzzling refusals from the server.
  if (user == m.users.end()) {
    return Fail(Errorf("user \"%s\" of %s is not defined", *user_name, context_where));
  }
  const std::string uw = Sprintf("user \"%s\"", *user_name);
  // Runs before the user's credential files are opened, so an unusable form of login is reported
  // before any trouble with those files.
  if (Error err = Unsupported(user->second, uw)) return Fail(err);
  if (Error err = DataOrFile(user->second, "client-certificate-data", "client-certificate", uw,
                             config.cert_data, config.cert_file)) {
    return Fail(err);
  }
  if (Error err = DataOrFile(user->second, "client-key-data", "client-key", uw, config.key_data,
                             config.key_file)) {
    return Fail(err);
  }
  Result<std::string> token = Text(user->second.body, "token", uw);
  if (!token) return Fail(token.error());
  // Both the token and the token file can end up set. This function keeps both and does not choose
  // between them.
  config.bearer_token = *token;
  if (Error err = FileValue(user->second, "tokenFile", uw, config.bearer_token_file)) {
    return Fail(err);
  }
  Result<std::optional<ExecConfig>> exec = ExecOf(user->second, *user_name, uw);
  if (!exec) return Fail(exec.error());
  config.exec = std::move(*exec);
  return config;
}

// Builds the list with colons again, the form in which KUBECONFIG is written, for use in messages.
std::string JoinList(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) {
    if (!out.empty()) out += ':';
    out += f;
  }
  return out;
}

}  // namespace

Result<Config> LoadKubeconfig(const std::vector<std::string>& files) {
  Merged merged;
  bool any = false;
  for (const std::string& file : files) {
    // Empty names are skipped here but still count in the size tested next.
    if (file.empty()) continue;
    // A list may name files that are not there; a single file must be.
    if (files.size() > 1 && !Exists(file)) continue;
    // With a single file the existence test is left out, so an absent file fails here with the
    // reader's own reason.
    Result<std::string> text = file::ReadFile(file, kMaxKubeconfigBytes);
    if (!text) return Fail(Errorf("unable to read kubeconfig: %w", text.error()));
    any = true;
    Error err;
    // The YAML library can throw while nodes are being read and not just while parsing, so this
    // catch is needed beside the one in MergeFile. No exception of that kind leaves this function.
    try {
      err = MergeFile(file, *text, merged);
    } catch (const std::exception& e) {
      err = Errorf("unable to load kubeconfig %s: %s", file, e.what());
    }
    if (err) return Fail(err);
  }
  const std::string names = JoinList(files);
  // Reached when a list had only absent files, and also when the list itself is empty.
  if (!any) return Fail(Errorf("unable to load kubeconfig %s: none of the files exists", names));
  Result<Config> config;
  try {
    config = ConfigOf(merged);
  } catch (const std::exception& e) {
    config = Fail(Errorf("unable to use the kubeconfig: %s", e.what()));
  }
  // All the files are named, since a broken reference cannot be pinned on one of them after the
  // merge.
  if (!config) return Fail(Errorf("unable to load kubeconfig %s: %w", names, config.error()));
  return config;
}

// The directory is asked for on each call, so a change of the variable takes effect at once. An
// empty value means the default.
std::string ServiceAccountDir() {
  std::string dir = Getenv("TESSALY_SERVICE_ACCOUNT_DIR");
  return dir.empty() ? std::string(kDefaultServiceAccountDir) : dir;
}

Result<Config> InClusterConfig() {
  const std::string host = Getenv("KUBERNETES_SERVICE_HOST");
  const std::string port = Getenv("KUBERNETES_SERVICE_PORT");
  // This particular error tells LoadConnection that the process is not in a pod, in contrast to a
  // pod whose service account cannot be read.
  if (host.empty() || port.empty()) return Fail(ErrNotInCluster);
  const std::string dir = ServiceAccountDir();
  Config config;
  config.host =
      "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  // The path is kept beside the value, because Kubernetes renews such tokens in place and the text
  // read here grows old.
  config.bearer_token_file = dir + "/token";
  Result<std::string> token = file::ReadFile(config.bearer_token_file, kMaxCredentialBytes);
  if (!token) {
    return Fail(Errorf("unable to read the service account token: %w", token.error()));
  }
  config.bearer_token = TrimSpace(*token);
  const std::string ca = dir + "/ca.crt";
  // Unlike the token, the certificate file is optional: if it cannot be read, ca_file stays empty
  // and no error is raised.
  if (file::ReadFile(ca, kMaxCredentialBytes)) config.ca_file = ca;
  return config;
}

Result<std::string> InClusterNamespace() {
  // A namespace name has at most 63 characters, so the limit of 4096 bytes is ample.
  Result<std::string> text = file::ReadFile(ServiceAccountDir() + "/namespace", 4096);
  if (!text) return Fail(Errorf("unable to read the service account namespace: %w", text.error()));
  std::string ns = TrimSpace(*text);
  if (ns.empty()) return Fail(Error::New("the service account namespace file is empty"));
  return ns;
}

namespace {

// Picks the source of the connection. The order matters: a KUBECONFIG that is set settles the
// question, and an error in it is returned instead of trying the next source.
Result<Config> LoadConnection() {
  const std::string list = Getenv("KUBECONFIG");
  if (!list.empty()) {
    std::vector<std::string> files;
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = list.find(':', start);
      // For "a::b" the rounds give "a", an empty part and "b". Without another colon, npos as the
      // length takes the rest of the text.
      std::string f = list.substr(start, colon == std::string::npos ? colon : colon - start);
      // Dropping empty parts keeps the count honest: "a:" is one file and therefore has to exist,
      // whereas in a list of two it could be absent.
      if (!f.empty()) files.push_back(std::move(f));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return LoadKubeconfig(files);
  }
  Result<Config> in_cluster = InClusterConfig();
  if (in_cluster) return in_cluster;
  const std::string home = Getenv("HOME");
  const std::string path = home + "/.kube/config";
  // The home file is tried after any failure of the service account, not only outside a pod. An
  // empty HOME is ruled out, since the path would then start at the root directory.
  if (!home.empty() && Exists(path)) return LoadKubeconfig({path});
  // In a pod with a broken service account, that error is the useful one; the summary below would
  // hide it.
  if (!Is(in_cluster.error(), ErrNotInCluster)) return in_cluster;
  return Fail(Errorf("no cluster connection found: KUBECONFIG is empty, %w, and %s does not exist",
                     in_cluster.error(), path));
}

}  // namespace

Result<Config> LoadConfig() {
  Result<Config> config = LoadConnection();
  if (!config) return config;
  // Test tooling: a shorter idle limit of watches, so that a silent stream is noticed in seconds.
  if (const std::string idle = Getenv("TESSALY_WATCH_IDLE_TIMEOUT"); !idle.empty()) {
    Result<conv::Duration> limit = conv::ParseDuration(idle);
    if (!limit) return Fail(Errorf("TESSALY_WATCH_IDLE_TIMEOUT: %w", limit.error()));
    // Zero and negative values do parse as durations but make no sense as an idle limit, so they
    // are turned down with the text the user gave.
    if (*limit <= conv::Duration::zero()) {
      return Fail(Errorf("TESSALY_WATCH_IDLE_TIMEOUT: %s is not a positive duration", idle));
    }
    config->watch_idle_timeout = *limit;
  }
  return config;
}

}  // namespace tessaly::kube::rest
