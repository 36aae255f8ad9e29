// Asking the server to stop the statement a connection runs, without
// waiting on the server for long.
//
// libpq's cancel request (PQcancel) opens a second connection, sends the
// request and then waits, with no bound, until the server closes that
// connection: a frozen server or a partitioned network keeps it waiting
// for ever, and libpq 15 has no form that does not wait. So the request
// runs on a short-lived thread of its own, and the caller waits for it at
// most a bound; past it the caller goes on (and shuts its connection down),
// while the thread ends whenever the server answers or the network gives
// up. At most a few such threads exist at once; past that no request is
// sent (the connection is shut down all the same).
//
// Thread safety: any thread; each call uses its own copy of the request.
#pragma once

#include <chrono>

struct pg_conn;

namespace tarnwick::postgres {

// Sends the cancel request for the statement running on `connection` and
// waits for the server's answer at most `bound`. True when it answered in
// time; false when it did not, or no request could be sent.
bool request_cancel(pg_conn* connection, std::chrono::milliseconds bound) noexcept;

}  // namespace tarnwick::postgres
