// The mail tool's message builder on arbitrary header text and body: no
// crash, and no header value can add a header line. The input is split at
// its first NUL into a subject and a body; header values with line breaks
// are refused before building, so they are skipped here too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/tools/media/media_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view subject = input.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (subject.find_first_of("\r\n") != std::string_view::npos) return 0;
  tarnwick::tools::media::MailHeaders headers;
  headers.from = "me";
  // The subject doubles as a display name when it reads as one (a bare
  // address is sent as given, so it is kept out of the 7-bit check).
  const bool is_display_name = subject.find_first_of(",<") == std::string_view::npos;
  headers.to = is_display_name ? std::string(subject) + " <a@example.com>" : "a@example.com";
  headers.subject = std::string(subject);
  const std::string message = tarnwick::tools::media::build_mail_message(headers, body);
  const std::size_t header_end = message.find("\r\n\r\n");
  if (header_end == std::string::npos) std::abort();
  // Every header line but the first is a known header or a folded
  // continuation; every byte of the header block is 7-bit.
  constexpr std::string_view kNames[] = {"To: ", "Subject: ", "MIME-Version: ", "Content-Type: ",
                                         "Content-Transfer-Encoding: "};
  for (std::size_t line = message.find("\r\n"); line < header_end; line = message.find("\r\n", line + 2)) {
    const std::string_view next = std::string_view(message).substr(line + 2);
    bool is_known = next.starts_with(' ');
    for (const std::string_view name : kNames) is_known = is_known || next.starts_with(name);
    if (!is_known) std::abort();
  }
  for (std::size_t index = 0; index < header_end; ++index) {
    if (static_cast<unsigned char>(message[index]) >= 0x80) std::abort();
  }
  return 0;
}
