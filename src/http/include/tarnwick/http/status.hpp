// HTTP status codes and reply bodies as the providers show them in error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::http {

struct Reply;
class ReplyStream;

// The standard reason phrase of a status code ("Too Many Requests" for 429),
// or the empty view when the code has none.
std::string_view reason_phrase(int status) noexcept;

// The code with its reason phrase: "500 Internal Server Error"; a code without
// a standard phrase reads "599 <unknown status code>".
std::string status_text(int status);

// An error text quotes at most this much of a reply body: a service that
// answers a failure with megabytes must not make an error of that size.
inline constexpr std::size_t kQuotedBodyBytes = 4096;

// `body` as an error text quotes it: whole when it has at most `max_bytes`,
// else its first bytes up to there (never ending inside a UTF-8 sequence)
// followed by "... [cut: body longer than {max_bytes} bytes]".
std::string quote_body(std::string_view body, std::size_t max_bytes = kQuotedBodyBytes);

// The quoted body of a failed whole reply; a body that broke off counts as
// empty text, one that went past the client's bound is quoted like any other.
std::string quoted_body(const Reply& reply, std::size_t max_bytes = kQuotedBodyBytes);

// The quoted body of a failed streamed reply: reads no more of it than the
// quote needs (the rest is left unread; dropping the stream ends the
// transfer). A body that broke off before that counts as empty text.
std::string read_quoted_body(ReplyStream& reply);

}  // namespace tarnwick::http
