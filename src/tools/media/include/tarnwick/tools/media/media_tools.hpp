// Tools that produce media, or send mail, through outside HTTP services:
// image generation and speech synthesis over OpenAI-style endpoints
// ("/images/generations", "/audio/speech") and plain-text mail through the
// Gmail API's send operation.
//
// Base URLs are the application's and are trusted; the clients follow no
// redirect, so a bearer token never reaches another host. A refused request
// is a core::Error provider "{tool} {status}: {detail}" (parse_openai_error),
// its detail bounded (http::quote_body) and the key redacted.
//
// Construction contacts nothing; it fails only when the HTTP client cannot be
// built ("{tool} build: {detail}"). A tool is immutable and may run on any
// number of threads at once; each run sends one request and never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/core/tool.hpp"
#include "tarnwick/service/client.hpp"

namespace tarnwick::tools::media {

// The detail of an OpenAI-style error reply: `error.message` when `body` is
// exactly one error document ({"error": {"message": "...", "code": ...}}, or
// its positional array form), else the whole body. Never fails.
std::string parse_openai_error(std::string_view body);

struct DalleConfig {
  std::string api_key;
  std::string base_url;  // the API's version root; trailing "/" are ignored
  std::string model = "dall-e-3";
  std::chrono::seconds timeout{120};
};

// "image_generate": a prompt to images, {"images": [{"url"|"b64_json": ...}]}.
class DalleImageTool final : public core::Tool {
 public:
  explicit DalleImageTool(DalleConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const DalleConfig config_;
  const service::Client client_;
};

struct TtsConfig {
  std::string api_key;
  std::string base_url;  // the API's version root; trailing "/" are ignored
  std::string model = "tts-1";
  std::chrono::seconds timeout{120};
  std::uint64_t max_text_len = 4096;  // UTF-8 bytes of `text`

  TtsConfig& with_max_text_len(std::uint64_t bytes) {
    max_text_len = bytes;
    return *this;
  }
};

// "tts_speak": text to an audio file, {"audio_path", "format", "size_bytes"}.
// The output path is the model's: it is resolved beneath the working
// directory (as the file tools resolve paths beneath their root), written
// only into a directory that exists, and an existing file is replaced only
// when the path ends in the extension of the format asked for.
class TtsAudioTool final : public core::Tool {
 public:
  explicit TtsAudioTool(TtsConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const TtsConfig config_;
  const service::Client client_;
};

struct WhisperConfig {
  std::string api_key;
  std::string base_url;  // the API's version root; trailing "/" are ignored
  std::string model = "whisper-1";
  std::chrono::seconds timeout{120};
  std::uint64_t max_file_size_bytes = 26214400;  // 25 MiB
};

// "whisper_transcribe": an audio file uploaded as a multipart form, the
// transcript back. The file is the model's choice: it is resolved beneath the
// working directory and must be a regular file, read no further than the cap.
class WhisperTranscribeTool final : public core::Tool {
 public:
  explicit WhisperTranscribeTool(WhisperConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const WhisperConfig config_;
  const service::Client client_;
};

struct GmailSendConfig {
  std::string access_token;
  std::optional<std::string> base_url;   // none: the Gmail API's public root
  std::optional<std::string> from_addr;  // the sender when the model names none
  std::chrono::seconds timeout{30};
};

// "gmail_send": one plain-text message, {"id", "thread_id"}. Header values
// holding CR or LF are refused; non-ASCII header text goes out as RFC 2047
// encoded words, and a body that is not 7-bit text as base64.
class GmailSendTool final : public core::Tool {
 public:
  explicit GmailSendTool(GmailSendConfig config);
  core::ToolSchema schema() const override;

 private:
  core::Json do_run(core::Json arguments) override;
  const GmailSendConfig config_;
  const service::Client client_;
};

// The Internet message the tool sends for these header values and body
// (exposed for the fuzz target). REQUIRES: no value holds CR or LF.
struct MailHeaders {
  std::string from;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::optional<std::string> reply_to;
  std::string subject;
};
std::string build_mail_message(const MailHeaders& headers, std::string_view body);

}  // namespace tarnwick::tools::media
