// Throw-away certificates for tests of TLS servers and clients: a CA and serving certificates for
// 127.0.0.1 and localhost signed by it, made with the openssl command in a directory of the test's.
#pragma once

#include <string>

#include "utils/error/error.h"

namespace tessaly::testing {

struct TestCa {
  std::string dir;      // where the files are
  std::string ca_cert;  // <dir>/ca.crt
  std::string ca_key;   // <dir>/ca.key

  // Makes a new CA in `dir` (an existing directory).
  static Result<TestCa> Make(const std::string& dir);

  struct Pair {
    std::string cert;  // <dir>/<name>.crt
    std::string key;   // <dir>/<name>.key
  };
  // A serving certificate for IP 127.0.0.1 and DNS localhost (extendedKeyUsage serverAuth and
  // clientAuth, so it can serve as a client certificate too), signed by the CA, with common name
  // `name`. Written as <name>.crt and <name>.key (mode 0600).
  Result<Pair> Issue(const std::string& name) const;
};

}  // namespace tessaly::testing
