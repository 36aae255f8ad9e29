// The secret a Postgres connection string carries, found in the text as the
// caller wrote it, so that every error text the component builds can be
// redacted: libpq's own texts quote the string's tokens (a bad
// percent-encoding, an unexpected character quotes the whole URI), and the
// string must be read by hand because the texts that quote it are exactly
// those of strings libpq could not read.
//
// Pure; any thread.
#pragma once

#include <string_view>

#include "tarnwick/service/redaction.hpp"

namespace tarnwick::postgres {

// The password of `dsn`, in each form it is written and meant: a URI's user
// information ("postgresql://user:password@host") and its "password" query
// parameter, as written and percent-decoded; a key=value "password", as
// written between its quotes and unescaped (with the words an unquoted one
// runs on into, which libpq quotes as keys missing their "="); a URI given
// as a key=value "dbname", read the same way. And PGPASSWORD from the
// environment, which libpq sends when the string names no password.
service::Credentials dsn_credentials(std::string_view dsn);

}  // namespace tarnwick::postgres
