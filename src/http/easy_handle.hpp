// The easy handles of a client: taken from its pool for a transfer, set up
// for each hop, and given back for reuse. REQUIRES (all of them): the driver,
// which alone uses a client's handles.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

#include "transfer.hpp"

namespace tarnwick::http::detail {

// Sets the easy handle up for the transfer's current hop, asking for a
// receive buffer of `receive_buffer_bytes` (the handle's
// receive_buffer_bytes says what it has); returns the problem when the
// request cannot be sent as asked.
std::optional<std::string> configure_hop(Transfer& transfer, long receive_buffer_bytes);

// Gives the transfer's easy handle back to its client for reuse (still set up
// for a POST after one that went through), or cleans it up when the client
// keeps enough; `succeeded` is false for a failed or cancelled transfer.
void release_handle(Transfer& transfer, bool succeeded);

// Cleans up a client's idle handles, then its shares. REQUIRES: the driver.
void clean_up_client(const std::vector<ClientShare>& shares, std::vector<PooledHandle>& idle_handles);

}  // namespace tarnwick::http::detail
