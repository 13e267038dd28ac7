// The REST client over HTTPS with a throw-away authority: server checks, client certificates from
// files, from bytes and from a credential plugin, the TLS server name, and bearer tokens (a token
// file read again when it changes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "apis/core/v1/core.h"
#include "kube/rest/client.h"
#include "kube/rest/test_server.h"
#include "tests/support/process.h"

namespace tessaly::kube::rest {
namespace {

using tessaly::testing::ReadWholeFile;
using tessaly::testing::TempDir;
using testing::ConfigMapJson;
using testing::StatusJson;
using testing::TestServer;

// Each test makes its own authority with the openssl command, and has it sign one certificate for
// the server and one for the client. A request passes two checks: the TLS handshake, where both
// sides show a certificate, and then the handler's look at the bearer token. A failure of the
// first yields no API status; a failure of the second is a 401.
class RestTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    // The IP entry matches the host in Url(), so a client with no TLS server name passes. The DNS
    // name matters only to a config that sets tls_server_name.
    dir_.Write("server.ext",
               "subjectAltName=IP:127.0.0.1,DNS:api.internal\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    dir_.Write(
        "client.ext",
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
    // With -nodes the keys are written unencrypted, so openssl asks for no passphrase and the
    // client can load them as they are.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the authority comes first, and each signing command reads the request
    // written just before it as well as the authority's certificate and key.
    const std::string commands[] = {
        Sprintf("openssl req -x509 %v -keyout %v/ca.key -out %v/ca.pem -days 1 -subj "
                "/CN=tessaly-test-ca "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign",
                ec, d, d),
        Sprintf(
            "openssl req %v -keyout %v/server.key -out %v/server.csr -subj /CN=tessaly-test-api",
            ec, d, d),
        Sprintf(
            "openssl x509 -req -in %v/server.csr -CA %v/ca.pem -CAkey %v/ca.key -CAcreateserial "
            "-out %v/server.pem -days 1 -extfile %v/server.ext",
            d, d, d, d, d),
        Sprintf("openssl req %v -keyout %v/client.key -out %v/client.csr -subj /CN=tessaly-client",
                ec, d, d),
        Sprintf(
            "openssl x509 -req -in %v/client.csr -CA %v/ca.pem -CAkey %v/ca.key -CAcreateserial "
            "-out %v/client.pem -days 1 -extfile %v/client.ext",
            d, d, d, d, d),
    };
    for (const std::string& cmd : commands) {
      const int rc = std::system((cmd + " >>" + d + "/openssl.log 2>&1").c_str());
      // A fatal failure in SetUp makes gtest skip the test body, which would otherwise use a null
      // server_.
      ASSERT_EQ(rc, 0) << cmd << "\n" << ReadWholeFile(d + "/openssl.log");
    }
    // Built here and not in the member list, since the certificate files have to exist first. The
    // third path is the authority for client certificates; giving it makes the server demand one
    // from each client.
    server_ = std::make_unique<TestServer>(
        std::make_unique<httplib::SSLServer>((d + "/server.pem").c_str(),
                                             (d + "/server.key").c_str(), (d + "/ca.pem").c_str()),
        "https");
    server_->ServeCoreDiscovery();
    (*server_)->Get("/api/v1/namespaces/ns/configmaps/x", [this](const httplib::Request& req,
                                                                 httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The whole header is compared, so a line break left over from a token file would be refused
      // too.
      if (req.get_header_value("Authorization") != "Bearer " + token_) {
        res.status = 401;
        res.set_content(StatusJson(401, "Unauthorized", "Unauthorized"), "application/json");
        return;
      }
      res.set_content(ConfigMapJson("ns", "x", "1"), "application/json");
    });
    server_->Start();
  }

  // Names no authority and no client certificate, so on its own it can't pass the handshake;
  // callers add what their case is about.
  Config Base() const {
    Config c;
    c.host = server_->Url();
    c.qps = 0;
    c.bearer_token = "tok";
    return c;
  }
  Config WithFiles() const {
    Config c = Base();
    c.ca_file = dir_.path() + "/ca.pem";
    c.cert_file = dir_.path() + "/client.pem";
    c.key_file = dir_.path() + "/client.key";
    return c;
  }
  // The answer to a Get of ns/x.
  Error Get(const Config& config) {
    // A new client for each call, so no connection or token of an earlier config can make a later
    // one succeed.
    Result<std::unique_ptr<RestClient>> client = RestClient::New(scheme_, config);
    // Settings may be refused here or fail later in the Get; callers see either as the same kind
    // of result.
    if (!client) return client.error();
    core::v1::ConfigMap cm;
    return (*client)->Get({"ns", "x"}, cm);
  }
  void SetToken(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

  TempDir dir_;
  Scheme scheme_ = testing::CoreScheme();
  std::unique_ptr<TestServer> server_;
  std::mutex mu_;
  // Matches the token in Base(), so a test that doesn't touch tokens passes the handler.
  std::string token_ = "tok";
};

TEST_F(RestTlsTest, ChecksTheServerAndPresentsTheClientCertificate) {
  EXPECT_FALSE(Get(WithFiles()));

  Config data = Base();
  // The same PEM text as in the files, handed over as bytes.
  data.ca_data = ReadWholeFile(dir_.path() + "/ca.pem");
  data.cert_data = ReadWholeFile(dir_.path() + "/client.pem");
  data.key_data = ReadWholeFile(dir_.path() + "/client.key");
  EXPECT_FALSE(Get(data));

  Config named = WithFiles();
  named.tls_server_name = "api.internal";
  EXPECT_FALSE(Get(named));

  Config insecure = WithFiles();
  insecure.ca_file.clear();
  // Turns off the check of the server only. The client certificate stays in the config, because
  // the server still demands it.
  insecure.insecure = true;
  EXPECT_FALSE(Get(insecure));

  struct Case {
    std::string name;
    Config config;
  };
  Config no_ca = WithFiles();
  no_ca.ca_file.clear();  // the system's authorities do not know ours
  Config no_cert = WithFiles();
  no_cert.cert_file.clear();
  no_cert.key_file.clear();
  Config wrong_name = WithFiles();
  // A name that the server's certificate does not carry.
  wrong_name.tls_server_name = "other.internal";
  Config plain = WithFiles();
  // Plain http to the TLS port: the server sees no handshake and gives no API answer.
  plain.host = "http://127.0.0.1:" + std::to_string(server_->Port());
  for (const Case& c : {Case{"no ca", no_ca}, Case{"no client certificate", no_cert},
                        Case{"wrong server name", wrong_name}, Case{"plain http", plain}}) {
    SCOPED_TRACE(c.name);
    const Error err = Get(c.config);
    ASSERT_TRUE(err);
    // No Status means that the request failed before the API answered; a 401 from the handler
    // would carry one.
    EXPECT_EQ(StatusOf(err), nullptr) << err.Message();
  }
}

TEST_F(RestTlsTest, BearerTokenAndItsFileAsItRotates) {
  Config wrong = WithFiles();
  wrong.bearer_token = "nope";
  const Error refused = Get(wrong);
  EXPECT_EQ(ReasonOf(refused), "Unauthorized") << refused.Message();
  // The refused token must not show up in the error's text.
  EXPECT_EQ(refused.Message().find("nope"), std::string::npos);

  Config from_file = WithFiles();
  // The server never accepts this one, so the first Get succeeds only if the file takes
  // precedence.
  from_file.bearer_token = "stale";
  // The trailing newline has to be trimmed, since the handler expects exactly "Bearer first".
  from_file.bearer_token_file = dir_.Write("token", "first\n");
  SetToken("first");
  Result<std::unique_ptr<RestClient>> client = RestClient::New(scheme_, from_file);
  ASSERT_TRUE(client);
  core::v1::ConfigMap cm;
  EXPECT_FALSE((*client)->Get({"ns", "x"}, cm));
  // The file changes under a living client while the server drops the old token, so the next Get
  // needs the new content.
  dir_.Write("token", "second-token");
  SetToken("second-token");
  EXPECT_FALSE((*client)->Get({"ns", "x"}, cm));
  const std::vector<testing::Seen> seen = server_->SeenRequests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().authorization, "Bearer second-token");
}

TEST_F(RestTlsTest, TheClientCertificateOfACredentialPlugin) {
  // The plugin prints what the test put in cred.json.
  const std::string plugin = dir_.Write("plugin", "#!/bin/sh\ncat " + dir_.path() + "/cred.json\n");
  ::chmod(plugin.c_str(), 0755);
  // Sets what the next run of the plugin prints, without touching the script. Certificate and key
  // are named separately so that a test can pair two that don't belong together.
  const auto credential = [this](const std::string& cert, const std::string& key,
                                 const std::string& token) {
    // Going through the JSON library escapes the line breaks of the PEM text, which a JSON string
    // can't hold as they are.
    const nlohmann::json status = {
        {"clientCertificateData", ReadWholeFile(dir_.path() + "/" + cert)},
        {"clientKeyData", ReadWholeFile(dir_.path() + "/" + key)},
        {"token", token}};
    dir_.Write("cred.json", nlohmann::json{{"apiVersion", "client.authentication.k8s.io/v1"},
                                           {"kind", "ExecCredential"},
                                           {"status", status}}
                                .dump());
  };
  Config config = Base();
  config.ca_file = dir_.path() + "/ca.pem";  // no certificate of its own: the plugin's is shown
  config.exec = ExecConfig{
      .user = "robot", .api_version = "client.authentication.k8s.io/v1", .command = plugin};
  Result<std::unique_ptr<RestClient>> client = RestClient::New(scheme_, config);
  ASSERT_TRUE(client) << client.error().Message();
  core::v1::ConfigMap cm;
  // cred.json first exists here, after the client was made: the plugin runs when a request needs
  // it, not in New.
  credential("client.pem", "client.key", "tok");
  EXPECT_FALSE((*client)->Get({"ns", "x"}, cm));

  // The server refuses the token: the plugin runs again, and the request goes once more on a
  // new connection with what it gave, here a key that is not its certificate's.
  SetToken("next");
  credential("client.pem", "server.key", "next");
  const Error mismatched = (*client)->Get({"ns", "x"}, cm);
  ASSERT_TRUE(mismatched);
  EXPECT_NE(mismatched.Message().find("unable to use the client certificate of the exec "
                                      "credential plugin " +
                                      plugin + " of user \"robot\""),
            std::string::npos)
      << mismatched.Message();

  // The same client recovers: the failed pair is not kept, and the next Get runs the plugin again
  // and uses the matching key.
  credential("client.pem", "client.key", "next");
  EXPECT_FALSE((*client)->Get({"ns", "x"}, cm));
}

}  // namespace
}  // namespace tessaly::kube::rest
