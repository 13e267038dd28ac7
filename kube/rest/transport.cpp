#include "kube/rest/transport.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>

#include "utils/file/file.h"

namespace tessaly::kube::rest::detail {

namespace {

constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxPooled = 16;
constexpr auto kDefaultTimeout = std::chrono::seconds(30);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* Easy(void* p) { return static_cast<CURL*>(p); }
CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The state of one run, shared with curl's callbacks.
struct RunState {
  Transfer* transfer;
  Sink* sink;
  CURL* easy;
  std::int32_t retry_after = 0;
  bool status_sent = false;

  void SendStatus() {
    if (status_sent) return;
    status_sent = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    sink->OnStatus(static_cast<int>(code), retry_after);
  }
};

std::size_t HandleHeader(RunState* state, std::string_view line);

// curl's callbacks: no exception may pass through the C library.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  try {
    return HandleHeader(static_cast<RunState*>(user), std::string_view(data, size * n));
  } catch (...) {
    return 0;
  }
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  try {
    auto* state = static_cast<RunState*>(user);
    state->SendStatus();
    return state->sink->OnData(std::string_view(data, size * n)) ? size * n : 0;
  } catch (...) {
    return 0;
  }
}

std::size_t HandleHeader(RunState* state, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    state->retry_after = 0;  // a new response (after an interim one)
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) state->SendStatus();
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && EqualsFold(line.substr(0, colon), "retry-after")) {
    const std::string value = TrimSpace(line.substr(colon + 1));
    std::int32_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size() && seconds > 0) {
      state->retry_after = seconds;
    }
  }
  return line.size();
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<RunState*>(user);
  return state->transfer->Cancelled() ? 1 : 0;
}

// Collects a whole answer.
class BufferSink final : public Sink {
 public:
  explicit BufferSink(HttpResponse& out) : out_(out) {}
  void OnStatus(int code, std::int32_t retry_after) override {
    out_.code = code;
    out_.retry_after = retry_after;
  }
  bool OnData(std::string_view data) override {
    if (out_.body.size() + data.size() > kMaxBodyBytes) {
      too_large = true;
      return false;
    }
    out_.body.append(data);
    return true;
  }
  bool too_large = false;

 private:
  HttpResponse& out_;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

struct Blob {
  curl_blob blob;
  explicit Blob(const std::string& bytes)
      : blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_COPY} {}
};

}  // namespace

Transfer::Transfer() {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

Transfer::~Transfer() {
  std::lock_guard lock(wake_mu_);
  if (easy_ != nullptr) curl_easy_cleanup(Easy(easy_));
  if (multi_ != nullptr) curl_multi_cleanup(Multi(multi_));
  easy_ = multi_ = nullptr;
}

void Transfer::Cancel() {
  cancelled_.store(true);
  std::lock_guard lock(wake_mu_);
  if (multi_ != nullptr) curl_multi_wakeup(Multi(multi_));
}

Transport::Transport(const Config& config) : config_(config) {}
Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::New(const Config& config) {
  GlobalInit();
  const std::size_t sep = config.host.find("://");
  const std::string scheme = sep == std::string::npos ? "" : config.host.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    return Fail(
        Errorf("unable to use the server %s: the address must start with http:// or https://",
               config.host));
  }
  const std::size_t authority_end = config.host.find('/', sep + 3);
  const std::string authority = config.host.substr(
      sep + 3, authority_end == std::string::npos ? std::string::npos : authority_end - sep - 3);
  const std::string prefix =
      authority_end == std::string::npos ? "" : config.host.substr(authority_end);
  if (authority.empty() || config.host.find_first_of("@?# \t\r\n") != std::string::npos) {
    return Fail(Errorf("unable to use the server %s: the address has no valid host", config.host));
  }
  std::unique_ptr<Transport> t(new Transport(config));
  std::string base = scheme + "://" + authority + prefix;
  while (base.ends_with('/')) base.pop_back();
  t->url_base_ = base;
  if (!config.tls_server_name.empty() && scheme == "https") {
    // Check the certificate against (and send in SNI) the given name: the URL names it and curl
    // connects to the real address.
    std::string host = authority;
    std::string port = "443";
    const std::size_t colon = authority.rfind(':');
    const std::size_t bracket = authority.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    t->url_base_ = scheme + "://" + config.tls_server_name + ":" + port + prefix;
    while (t->url_base_.ends_with('/')) t->url_base_.pop_back();
    t->connect_to_ = config.tls_server_name + ":" + port + ":" + host + ":" + port;
  }
  return t;
}

std::string Transport::Describe(const HttpRequest& request) const {
  std::string path = request.path.substr(0, request.path.find('?'));
  return std::string(request.method) + " " + url_base_ + path;
}

Result<std::string> Transport::Authorization() {
  Result<std::string> token = CurrentToken();
  if (!token) return token;
  // A line break would end the header and start another one of the token's making.
  if (std::any_of(token->begin(), token->end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return Fail(Error::New("the bearer token contains control characters"));
  }
  return token;
}

Result<std::string> Transport::CurrentToken() {
  if (config_.bearer_token_file.empty()) return config_.bearer_token;
  std::lock_guard lock(token_mu_);
  struct stat st {};
  if (::stat(config_.bearer_token_file.c_str(), &st) == 0) {
    const std::string stamp =
        Sprintf("%d:%d:%d:%d", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (stamp != token_stamp_) {
      Result<std::string> text = file::ReadFile(config_.bearer_token_file, 1 << 20);
      if (text) {
        token_ = TrimSpace(*text);
        token_stamp_ = stamp;
      } else if (token_.empty() && config_.bearer_token.empty()) {
        return Fail(Errorf("unable to read the bearer token file: %w", text.error()));
      }
    }
  } else if (token_.empty() && config_.bearer_token.empty()) {
    return Fail(Errorf("unable to read the bearer token file %s: %s", config_.bearer_token_file,
                       file::ErrnoText(errno)));
  }
  return token_.empty() ? config_.bearer_token : token_;
}

std::unique_ptr<Transfer> Transport::NewTransfer() const {
  GlobalInit();
  return std::unique_ptr<Transfer>(new Transfer());
}

std::unique_ptr<Transfer> Transport::Acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      std::unique_ptr<Transfer> t = std::move(pool_.back());
      pool_.pop_back();
      t->cancelled_.store(false);
      return t;
    }
  }
  return NewTransfer();
}

void Transport::Release(std::unique_ptr<Transfer> transfer) {
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < kMaxPooled) pool_.push_back(std::move(transfer));
}

Result<HttpResponse> Transport::Do(const HttpRequest& request, std::stop_token stop) {
  std::unique_ptr<Transfer> transfer = Acquire();
  HttpResponse response;
  BufferSink sink(response);
  Error err = Run(*transfer, request, sink, stop);
  Release(std::move(transfer));
  if (sink.too_large) {
    return Fail(Errorf("%s: the answer is larger than %d bytes", Describe(request), kMaxBodyBytes));
  }
  if (err) return Fail(err);
  return response;
}

Error Transport::Run(Transfer& transfer, const HttpRequest& request, Sink& sink,
                     std::stop_token stop) {
  CURL* easy = Easy(transfer.easy_);
  CURLM* multi = Multi(transfer.multi_);
  if (easy == nullptr || multi == nullptr) {
    return Errorf("%s: unable to create a transfer", Describe(request));
  }
  Result<std::string> token = Authorization();
  if (!token) return Errorf("%s: %w", Describe(request), token.error());

  curl_easy_reset(easy);
  char errbuf[CURL_ERROR_SIZE] = {};
  RunState state{&transfer, &sink, easy};
  const std::string url = url_base_ + request.path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "tessaly");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (config_.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  Blob ca(config_.ca_data), cert(config_.cert_data), key(config_.key_data);
  if (!config_.ca_data.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca.blob);
  } else if (!config_.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, config_.ca_file.c_str());
  }
  if (!config_.cert_data.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert.blob);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!config_.cert_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT, config_.cert_file.c_str());
  }
  if (!config_.key_data.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key.blob);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!config_.key_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLKEY, config_.key_file.c_str());
  }
  Slist connect_to;
  if (!connect_to_.empty()) {
    Append(connect_to, connect_to_);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.get());
  }

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string method(request.method);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  Slist headers;
  Append(headers, "Accept: application/json");
  Append(headers, "Expect:");
  if (request.body != nullptr) Append(headers, "Content-Type: application/json");
  if (!token->empty()) Append(headers, "Authorization: Bearer " + *token);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  const auto timeout =
      config_.timeout > Duration::zero() ? config_.timeout : Duration(kDefaultTimeout);
  const long timeout_ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (!request.stream) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return Errorf("%s: unable to start the transfer", Describe(request));
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  {
    std::stop_callback on_stop(stop, [&transfer] { transfer.Cancel(); });
    int running = 1;
    while (!transfer.cancelled_.load()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    curl_multi_remove_handle(multi, easy);
  }
  if (done && result == CURLE_OK) {
    state.SendStatus();
    return {};
  }
  if (transfer.cancelled_.load() || result == CURLE_WRITE_ERROR ||
      result == CURLE_ABORTED_BY_CALLBACK) {
    return Errorf("%s: %w", Describe(request), ErrRequestCancelled);
  }
  if (!done) return Errorf("%s: the transfer did not finish", Describe(request));
  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
  return Errorf("%s: %s", Describe(request), detail);
}

}  // namespace tessaly::kube::rest::detail
