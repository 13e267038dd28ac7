/*
 * Creates a throw-away CA and certificates signed by it by running the openssl command in one
 * directory. Make writes the CA's files there and returns their paths; Issue later reads them by
 * bare name, so the directory must still hold them. Each step runs only if the one before
 * succeeded, and the first error goes back to the caller.
 */
#include "tests/support/certs.h"

#include <sys/stat.h>

#include <fstream>

#include "tests/support/process.h"
#include "utils/error/format.h"

namespace tessaly::testing {

namespace {

Error Openssl(const std::string& dir, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "/usr/bin/openssl";
  spec.args = std::move(args);
  // Bare names such as ca.key resolve against this directory, while the paths handed to callers
  // carry the directory in front.
  spec.cwd = dir;
  Result<ProcessResult> run = RunProcess(spec);
  if (!run) return Errorf("unable to run openssl: %w", run.error());
  if (run->exit_code != 0) return Errorf("openssl %s failed: %s", spec.args.front(), run->err);
  return {};
}

// With -nodes the private key is written unencrypted, so openssl asks for no passphrase.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

Result<TestCa> TestCa::Make(const std::string& dir) {
  TestCa ca{dir, dir + "/ca.crt", dir + "/ca.key"};
  if (Error err =
          Openssl(dir, Join(Join({"req", "-x509"}, kEcKey),
                            {"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
                             "/CN=tessaly-test-ca", "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=keyCertSign,cRLSign"}))) {
    return Fail(err);
  }
  ::chmod(ca.ca_key.c_str(), 0600);
  return ca;
}

Result<TestCa::Pair> TestCa::Issue(const std::string& name) const {
  const std::string ext = dir + "/" + name + ".ext";
  {
    // The block closes the stream, so the text is flushed before openssl reads the file.
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\n";
    if (!out) return Fail(Errorf("unable to write %s", ext));
  }
  if (Error err = Openssl(
          dir, Join(Join({"req"}, kEcKey),
                    {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}))) {
    return Fail(err);
  }
  // The extensions come from the .ext file because x509 -req does not by default copy them from
  // the request.
  if (Error err = Openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey",
                                "ca.key", "-CAcreateserial", "-out", name + ".crt", "-days", "2",
                                "-extfile", name + ".ext"})) {
    return Fail(err);
  }
  Pair pair{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  ::chmod(pair.key.c_str(), 0600);
  return pair;
}

}  // namespace tessaly::testing
