// Which certificates an https peer is checked against. libcurl as built by a
// distribution has that distribution's bundle path compiled in; the module,
// once built into a wheel, runs on other systems (RHEL keeps its bundle under
// /etc/pki, Alpine in /etc/ssl/cert.pem) and in containers that have none. So
// the client finds the store itself, as Python's ssl module does:
// SSL_CERT_FILE and SSL_CERT_DIR when set, each replacing its half; else the
// first bundle and hashed directory of the usual places that exist.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::http::detail {

struct TrustStore {
  std::string file;       // a PEM bundle; empty: none
  std::string directory;  // a directory of hashed certificates; empty: none
  // Why no https peer can be verified (nothing found, or a variable names
  // what is not there): every https hop fails with this text.
  std::optional<std::string> problem;
};

// Looks the store up now, from the environment and the file system.
TrustStore find_trust_store();

}  // namespace tarnwick::http::detail
