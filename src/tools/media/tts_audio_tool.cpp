// "tts_speak": text posted to an /audio/speech endpoint, the audio written
// to a file the model names beneath the working directory.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

#include "media_reply.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/os_error.hpp"
#include "tarnwick/core/record.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"
#include "tarnwick/service/client.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/tools/files/file_tools.hpp"
#include "tarnwick/tools/media/media_tools.hpp"

namespace tarnwick::tools::media {

namespace {

using core::Json;

// Checks a model's arguments, makes one POST and writes the audio it gets back to one file.
// Everything that can be refused from the arguments alone is refused before the request: a NUL
// byte in the path, empty or overlong text, a path outside the working directory. media_exchange
// returns only a 2xx reply, so a failed request never reaches the file system. Failures of the
// write arrive as errno values and are reworded for the model.
struct TtsArgs {
  // do_run unpacks these members by position. The first three share a type, so swapping two of
  // them here without changing the binding there would still compile.
  std::string text;
  std::string voice;
  std::string output_path;
  std::optional<std::string> format;
  std::optional<float> speed;
  std::optional<std::string> model;

  static constexpr std::string_view kRecordName = "TtsArgs";
  static constexpr auto record_fields() {
    return std::make_tuple(core::record_field("text", &TtsArgs::text),
                           core::record_field("voice", &TtsArgs::voice),
                           core::record_field("output_path", &TtsArgs::output_path),
                           core::record_field_or_default("format", &TtsArgs::format),
                           core::record_field_or_default("speed", &TtsArgs::speed),
                           core::record_field_or_default("model", &TtsArgs::model));
  }
};

// Tells whether the path names its format, ignoring ASCII case: "out.MP3" with "mp3" has its dot
// at 7 - 3 - 1 = 3 and a matching tail. do_run uses the answer as leave to replace an existing
// file.
bool ends_with_extension(std::string_view path, std::string_view format) {
  // The length test must come first, because the sizes are unsigned and the subtraction would wrap
  // for a path no longer than the format. A bare "mp3" is therefore false.
  if (path.size() <= format.size() || path[path.size() - format.size() - 1] != '.') return false;
  const std::string_view extension = path.substr(path.size() - format.size());
  for (std::size_t index = 0; index < format.size(); ++index) {
    const auto lower = [](char byte) { return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : byte; };
    if (lower(extension[index]) != lower(format[index])) return false;
  }
  return true;
}

}  // namespace

// The client is built from config_, so config_ has to be declared before client_ in the class;
// members are initialised in declaration order.
TtsAudioTool::TtsAudioTool(TtsConfig config)
    : config_(std::move(config)), client_(media_client(config_.timeout, "tts", config_.base_url, config_.api_key)) {}

core::ToolSchema TtsAudioTool::schema() const {
  // These limits are what the model is told. The text cap that do_run applies is
  // config_.max_text_len, whatever number the description gives.
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"text", {{"type", "string"}, {"description", "What to say. Max 4096 chars by default."}}},
        {"voice", {{"type", "string"}, {"enum", {"alloy", "echo", "fable", "onyx", "nova", "shimmer"}}}},
        {"output_path",
         {{"type", "string"},
          {"description",
           "Local filesystem path where the audio file will be written. Parent dir must exist. The tool refuses to "
           "overwrite existing files unless the path explicitly ends with the extension matching `format`."}}},
        {"format", {{"type", "string"}, {"enum", {"mp3", "opus", "aac", "flac", "wav", "pcm"}}}},
        {"speed", {{"type", "number"}, {"minimum", 0.25}, {"maximum", 4.0}}},
        {"model", {{"type", "string"}, {"enum", {"tts-1", "tts-1-hd"}}}}}},
      {"required", {"text", "voice", "output_path"}}};
  return core::ToolSchema{
      "tts_speak",
      "Synthesize speech from text using a TTS-compatible endpoint and write the audio file to disk. Required: "
      "`text` (what to say), `voice` (\"alloy\" | \"echo\" | \"fable\" | \"onyx\" | \"nova\" | \"shimmer\"), "
      "`output_path` (local file path where the audio file will be written). Optional: `format` (mp3 default; "
      "opus|aac|flac|wav|pcm), `speed` (0.25-4.0, default 1.0), `model` (`tts-1` faster/cheap, `tts-1-hd` higher "
      "fidelity). Returns `{audio_path, format, size_bytes}`.",
      std::move(parameters)};
}

Json TtsAudioTool::do_run(Json arguments) {
  auto [text, voice, output_path, format, speed, model] = core::read_arguments<TtsArgs>(arguments, "tts args");
  // System calls end a path at its first NUL, so a name holding one could be checked as one path
  // and opened as another.
  files::refuse_nul_byte(output_path, "tts args", "output_path");
  if (text.empty()) throw core::Error::invalid_input("tts: text must be non-empty");
  // The cap counts bytes, not characters: a letter that takes two bytes in UTF-8 uses two. A text
  // of exactly the cap passes.
  if (text.size() > config_.max_text_len) {
    throw core::Error::invalid_input(
        fmt::format("tts: text length {} > cap {} (configurable via TtsConfig::with_max_text_len)", text.size(),
                    config_.max_text_len));
  }
  // Settled once, so that the request, the extension test and the result all speak of the same
  // format.
  const std::string settled_format = format.value_or("mp3");
  Json body = {{"input", text},
               {"model", model.value_or(config_.model)},
               {"response_format", settled_format},
               {"voice", voice}};
  // Left out of the body when the model gave none, which leaves the default speed to the endpoint.
  if (speed) body["speed"] = providers::common::widened(*speed);
  // Refused before the endpoint is paid for: a path that leaves the working
  // directory can never be written.
  const files::FsRoot root = files::FsRoot::open(".");
  // Called only for its failure; the resolved path is dropped. The write below takes the same
  // root, so both steps refer to one directory.
  files::resolve_sandbox_path(root.path(), output_path);

  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/audio/speech", service::without_trailing_slashes(config_.base_url));
  request.headers.push_back(service::bearer_authorization(config_.api_key));
  request.headers.push_back(http::Header{"Content-Type", "application/json", false});
  request.body = core::to_json_text(body);
  const std::string audio = media_exchange(client_, std::move(request), "tts").body;
  try {
    // The last argument permits replacing an existing file. With format mp3, "a.mp3" may be
    // replaced, while an existing "a.wav" ends in the EEXIST branch.
    files::write_confined_file(root, output_path, audio, ends_with_extension(output_path, settled_format));
  } catch (const std::system_error& error) {
    if (error.code().value() == EEXIST) {
      throw core::Error::other(fmt::format(
          "tts write {}: refusing to replace an existing file whose name does not end in .{}", output_path,
          settled_format));
    }
    if (error.code().value() == EINVAL) {
      throw core::Error::other(
          fmt::format("tts write {}: refusing to replace something that is not a regular file", output_path));
    }
    // The earlier path check does not rule this out, since directories and links can change while
    // the request is running.
    if (error.code().value() == EXDEV) {
      throw core::Error::other(fmt::format("tts write {}: path leads out of the working directory", output_path));
    }
    throw core::Error::other(fmt::format("tts write {}: {}", output_path, core::os_error_text(error.code().value())));
  }
  // The path is returned as the model wrote it, not resolved, and the size is that of the reply
  // body.
  return Json{{"audio_path", output_path}, {"format", settled_format}, {"size_bytes", audio.size()}};
}

}  // namespace tarnwick::tools::media
