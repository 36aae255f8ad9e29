// HTTP status codes as the providers show them in error texts.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::http {

// The standard reason phrase of a status code ("Too Many Requests" for 429),
// or the empty view when the code has none.
std::string_view reason_phrase(int status) noexcept;

// The code with its reason phrase: "500 Internal Server Error"; a code without
// a standard phrase reads "599 <unknown status code>".
std::string status_text(int status);

}  // namespace tarnwick::http
