// "whisper_transcribe": a local audio file posted to an
// /audio/transcriptions endpoint as a multipart form written here.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <array>
#include <system_error>

#include "media_reply.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/os_error.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/html/charset.hpp"
#include "tarnwick/http/client.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/tools/files/file_tools.hpp"
#include "tarnwick/tools/media/media_tools.hpp"

namespace tarnwick::tools::media {

namespace {

using core::Json;

// Uploads one local audio file as a hand-built multipart form and returns what the endpoint heard.
// The file is read under a size cap, copied into the form as its first part and then released, and
// the text fields follow. One random boundary ties the form together: it opens each part, closes
// the form and is named in the request header. The requested response_format decides at the end
// whether the reply is returned as plain text, as the transcript taken from its JSON, or as the
// whole JSON document.
struct WhisperArgs {
  std::string audio_path;
  // These three share a type and are unpacked by position in do_run, so their order here and in
  // the binding there must change together.
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<std::string> response_format;

  static constexpr std::string_view kRecordName = "WhisperArgs";
  static constexpr auto record_fields() {
    return std::make_tuple(core::record_field("audio_path", &WhisperArgs::audio_path),
                           core::record_field_or_default("language", &WhisperArgs::language),
                           core::record_field_or_default("prompt", &WhisperArgs::prompt),
                           core::record_field_or_default("response_format", &WhisperArgs::response_format));
  }
};

constexpr std::size_t kBoundaryRandomBytes = 16;  // 128 bits: no upload can contain it by chance
// Only a reservation hint for the part headers and short fields. A long prompt may exceed it, and
// the string then simply grows.
constexpr std::size_t kFormOverheadBytes = 1024;

// Judges by the name alone; the content is not looked at. "talk.final.MP3" is cut after its last
// dot and lowered to "mp3", giving audio/mpeg. A name without a dot is taken whole as the
// extension.
std::string_view audio_content_type(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  std::string extension(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (char& byte : extension) {
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte + ('a' - 'A'));
  }
  if (extension == "mp3" || extension == "mpga" || extension == "mpeg") return "audio/mpeg";
  if (extension == "m4a" || extension == "mp4") return "audio/mp4";
  if (extension == "wav") return "audio/wav";
  if (extension == "ogg") return "audio/ogg";
  if (extension == "flac") return "audio/flac";
  if (extension == "webm") return "audio/webm";
  // An unknown extension is not refused here; the endpoint decides whether it can read the file.
  return "application/octet-stream";
}

std::string random_boundary() {
  std::array<unsigned char, kBoundaryRandomBytes> random{};
  // RAND_bytes reports success only as 1. Any other value stops the upload, since a predictable
  // boundary could turn up inside the file.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw core::Error::other("whisper: no random bytes for the form boundary");
  }
  std::string boundary = "----tarnwickwhisper";
  // Two hex digits a byte give 32, after a prefix of 19 characters: 51 in all, under the 70 that
  // multipart allows. Letters, digits and dashes also need no quoting in the header.
  for (const unsigned char byte : random) boundary += fmt::format("{:02x}", byte);
  return boundary;
}

// A file name as a quoted form-data parameter: the quote and line breaks
// percent-encoded, as browsers send them, so the name cannot end the
// parameter or the header line.
std::string quoted_file_name(std::string_view name) {
  std::string quoted;
  for (const char byte : name) {
    switch (byte) {
      case '"': quoted += "%22"; break;
      case '\r': quoted += "%0D"; break;
      case '\n': quoted += "%0A"; break;
      // A percent sign passes through unchanged, so the encoding cannot be reversed with
      // certainty; it only keeps the header line whole.
      default: quoted += byte;
    }
  }
  return quoted;
}

// Appends one text part. The name and value go in unescaped: the names are literals from do_run,
// and a value can hold anything but the boundary.
void write_multipart_field(std::string& body, std::string_view boundary, std::string_view name,
                           std::string_view value) {
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
  body += value;
  // This line break belongs to the next delimiter, not to the value, so the receiver does not see
  // it as part of the field.
  body += "\r\n";
}

}  // namespace

// Reads config_ rather than the parameter, which has already been moved from when the client is
// built.
WhisperTranscribeTool::WhisperTranscribeTool(WhisperConfig config)
    : config_(std::move(config)), client_(media_client(config_.timeout, "whisper", config_.base_url, config_.api_key)) {}

core::ToolSchema WhisperTranscribeTool::schema() const {
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"audio_path",
         {{"type", "string"},
          {"description", "Local filesystem path to the audio file (mp3, m4a, wav, mpeg, mpga, ogg, flac, webm)."}}},
        {"language",
         {{"type", "string"},
          {"description", "Optional ISO-639-1 language code. Improves accuracy when the recording language is known."}}},
        {"prompt",
         {{"type", "string"},
          {"description",
           "Optional transcript-style hint. Useful for biasing the recognizer toward domain vocabulary or recovering "
           "from a prior chunk's tail."}}},
        {"response_format",
         {{"type", "string"},
          {"enum", {"json", "text", "verbose_json"}},
          {"description", "Defaults to json. verbose_json includes timestamps."}}}}},
      {"required", {"audio_path"}}};
  return core::ToolSchema{"whisper_transcribe",
                          "Transcribe an audio file to text using a Whisper-compatible endpoint. Pass `audio_path` "
                          "(local file path). Optional: `language` (ISO-639-1 like \"en\"), `prompt` "
                          "(transcript-style hint to bias the recognizer), `response_format` (\"json\" | \"text\" | "
                          "\"verbose_json\"). Returns the transcribed text.",
                          std::move(parameters)};
}

Json WhisperTranscribeTool::do_run(Json arguments) {
  auto [audio_path, language, prompt, response_format] = core::read_arguments<WhisperArgs>(arguments, "whisper args");
  files::refuse_nul_byte(audio_path, "whisper args", "audio_path");
  files::ConfinedFile file;
  try {
    // The cap is handed to the read as well as tested below, and the working directory is opened
    // afresh for each run.
    file = files::read_confined_file(files::FsRoot::open("."), audio_path, config_.max_file_size_bytes);
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    throw core::Error::invalid_input(fmt::format(
        "whisper read {}: {}", audio_path,
        code == EXDEV ? std::string("path leads out of the working directory")
                      : code == EINVAL ? std::string("not a regular file") : core::os_error_text(code)));
  } catch (const core::Error&) {
    // Any core::Error from opening the root or reading the file is reported as a path refusal and
    // its own text is dropped, so a new kind of error thrown there would need its own branch.
    throw core::Error::invalid_input(fmt::format("whisper read {}: path leads out of the working directory", audio_path));
  }
  // A file of exactly the cap is accepted. The test looks at the bytes read, while the message
  // reports file.size.
  if (file.content.size() > config_.max_file_size_bytes) {
    throw core::Error::invalid_input(fmt::format("whisper: file {} is {} bytes (cap {}); refusing to upload",
                                                 audio_path, file.size, config_.max_file_size_bytes));
  }
  const std::size_t slash = audio_path.rfind('/');
  // Only the last path component is sent, so "clips/a.mp3" uploads as "a.mp3" and the local
  // directories stay out of the request.
  std::string file_name = slash == std::string::npos ? audio_path : audio_path.substr(slash + 1);
  // A path ending in "/" leaves nothing after the slash; the part still needs a file name to be
  // taken as a file.
  if (file_name.empty()) file_name = "audio";

  const std::string boundary = random_boundary();
  std::string body;
  body.reserve(file.content.size() + kFormOverheadBytes);
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                      boundary, quoted_file_name(file_name), audio_content_type(file_name));
  body += file.content;
  body += "\r\n";
  // The form now holds its own copy. Clearing alone would keep the buffer, so the shrink asks for
  // the memory back before the upload, when two copies of a large file would otherwise be held.
  file.content.clear();
  file.content.shrink_to_fit();
  // The model name comes from the configuration, not from the arguments. The optional fields below
  // are left out entirely when absent.
  write_multipart_field(body, boundary, "model", config_.model);
  if (language) write_multipart_field(body, boundary, "language", *language);
  if (prompt) write_multipart_field(body, boundary, "prompt", *prompt);
  if (response_format) write_multipart_field(body, boundary, "response_format", *response_format);
  // The two extra dashes mark the end of the form; without them a receiver would take the upload
  // as cut short.
  body += fmt::format("--{}--\r\n", boundary);

  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/audio/transcriptions", service::without_trailing_slashes(config_.base_url));
  request.headers.push_back(service::bearer_authorization(config_.api_key));
  // The header names the boundary without the two dashes that each delimiter line in the body puts
  // before it.
  request.headers.push_back(http::Header{"content-type", fmt::format("multipart/form-data; boundary={}", boundary), false});
  request.body = std::move(body);
  // Read as text by the charset the reply names, UTF-8 when it names none.
  const http::Reply answered = media_exchange(client_, std::move(request), "whisper");
  const std::string reply = html::body_text(answered.body, http::find_header(answered.headers, "content-type"), false);
  const std::string format = response_format.value_or("json");
  // Must return before the parse below, since a plain transcript is not JSON.
  if (format == "text") return Json(reply);
  Json parsed;
  try {
    parsed = core::parse_json(reply);
  } catch (const core::JsonError& error) {
    throw core::Error::other(fmt::format("whisper parse json: {}", error.what()));
  }
  if (format == "json") {
    // A json reply without a text string is not an error: it falls through and is returned whole,
    // as verbose_json is.
    if (const std::string* transcript = service::json_string(parsed, "text")) return Json(*transcript);
  }
  return parsed;
}

}  // namespace tarnwick::tools::media
