// What libcurl calls while a transfer runs: the head and body arriving, and
// the socket of a new connection. REQUIRES (all of them): the driver.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "transfer.hpp"

namespace tarnwick::http::detail {

// Publishes the final head of a transfer to its front.
void publish_head(Transfer& transfer);

// CURLOPT_HEADERFUNCTION: collects the head (the last one, after
// informational replies and redirects) and the trailers.
size_t on_header_line(char* data, size_t size, size_t count, void* user);

// CURLOPT_WRITEFUNCTION: keeps the body of a sent request, or queues the
// pieces of a streamed one (pausing when the reader falls behind).
size_t on_body_bytes(char* data, size_t size, size_t count, void* user);

// Opens the socket of a connection once the egress guard has seen the
// address it is for: libcurl connects to exactly this address, so what was
// checked is what is reached.
curl_socket_t open_checked_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address);

}  // namespace tarnwick::http::detail
