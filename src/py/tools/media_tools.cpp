// DalleImageTool, TtsAudioTool, WhisperTranscribeTool and GmailSendTool: the constructors turn their arguments
// into the native tools' settings.
#include "tools/media_tools.hpp"

#include "tarnwick/tools/media/media_tools.hpp"
#include "tools/extract.hpp"
#include "tools/tools.hpp"
#include "tools/web_tools.hpp"

namespace tarnwick::py::tools {

namespace {

namespace media = tarnwick::tools::media;

// The OpenAI API's version root, for the endpoints that follow it.
constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

// The arguments listed here come with each call of the agent, while key, model, base URL and
// timeout are fixed when the object is made.
constexpr std::string_view kDalleDoc =
    "Posts text prompts to an /images/generations endpoint (OpenAI, or other image models\n"
    "behind compatible proxies).\n\n"
    "Tool arguments: `prompt` (required); `size` 1024x1024 (default), 1024x1792 or\n"
    "1792x1024; `quality` standard or hd; `n` 1 to 10; `response_format` url (default) or\n"
    "b64_json. The result lists the images, each with a `url` or a `b64_json`.\n\n"
    "    images = DalleImageTool(OPENAI_KEY)\n"
    "    agent = ReactAgent(model, [images])";

constexpr std::string_view kTtsDoc =
    "Posts text to an /audio/speech endpoint, writes the audio to a local file and returns\n"
    "its path.\n\n"
    "Tool arguments: `text`, `voice` and `output_path` (required); `format`, `speed` 0.25 to\n"
    "4.0 and `model` tts-1 or tts-1-hd (optional). The result holds `audio_path`, `format`\n"
    "and `size_bytes`. The path resolves beneath the working directory; an existing file\n"
    "is replaced only when the path ends in the format's extension.\n\n"
    "    speech = TtsAudioTool(OPENAI_KEY)\n"
    "    agent = ReactAgent(model, [speech])";

constexpr std::string_view kWhisperDoc =
    "Posts an audio file to an /audio/transcriptions endpoint (OpenAI or any compatible\n"
    "service) and returns the transcript.\n\n"
    "Tool arguments: `audio_path` (required); `language`, `prompt` and `response_format`\n"
    "json, text or verbose_json (optional). The path resolves beneath the working\n"
    "directory and must name a regular file no larger than `max_file_size_bytes`.\n\n"
    "    transcribe = WhisperTranscribeTool(OPENAI_KEY)\n"
    "    agent = ReactAgent(model, [transcribe])";

// from_addr belongs to the constructor, so the agent's call in the example names only the
// recipient, the subject and the body.
constexpr std::string_view kGmailDoc =
    "Sends e-mail through the Gmail REST API with bearer-token authentication (the Google\n"
    "OAuth2 `gmail.send` scope); pairs with the read-only `GmailLoader`.\n\n"
    "    mail = GmailSendTool(ACCESS_TOKEN, from_addr=\"bot@example.com\")\n"
    "    # an agent calls it with {\"to\": \"a@example.com\", \"subject\": \"Hi\", \"body\": \"...\"}\n\n"
    "Sends plain text only (no HTML, no attachments); build multipart messages yourself\n"
    "and post them with `HttpRequestTool`.";

}  // namespace

// A base_url of None selects the OpenAI root. A given one replaces that whole string, version part
// included, so a compatible proxy has to be named with its own version path if it has one.
DalleImageTool DalleImageTool::create(std::string api_key, std::string model, std::optional<std::string> base_url,
                                      std::uint64_t timeout_s) {
  DalleImageTool tool;
  // The braces fill DalleConfig by position, with the base URL before the model, whereas create
  // takes the model first. Both are strings, so swapping them would still compile and send the
  // model name where the URL belongs.
  tool.native_ = std::make_shared<media::DalleImageTool>(
      media::DalleConfig{std::move(api_key), base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl),
                         std::move(model), seconds_of(timeout_s)});
  return tool;
}

// The definition is built once, on the first call, and every later call returns the same object.
// The timeout default of 120 seconds is four times that of GmailSendTool. The second constructor
// string carries the types without the defaults, so a new parameter has to be added to both
// strings and to create.
const ClassDef& DalleImageTool::definition() {
  using Bind = Bind<DalleImageTool>;
  static const ClassDef definition = Bind::class_def(kModule, "DalleImageTool", kDalleDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&DalleImageTool::create>("(api_key, model=\"dall-e-3\", base_url=None, timeout_s=120)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int)"),
      Bind::repr<&DalleImageTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<DalleImageTool>>(),
      Bind::getter<&DalleImageTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

// Takes the same four leading settings as DalleImageTool::create, in the same order and with the
// same fallback for base_url; only the text limit is new.
TtsAudioTool TtsAudioTool::create(std::string api_key, std::string model, std::optional<std::string> base_url,
                                  std::uint64_t timeout_s, std::uint64_t max_text_len) {
  media::TtsConfig config{std::move(api_key), base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl),
                          std::move(model), seconds_of(timeout_s)};
  TtsAudioTool tool;
  // The text limit is not among the brace values above but set through with_max_text_len, so
  // config is a named object first and is moved into the tool only after the limit is in place.
  tool.native_ = std::make_shared<media::TtsAudioTool>(std::move(config.with_max_text_len(max_text_len)));
  return tool;
}

// The default of max_text_len, 4096, appears only in this text, as create has no default
// arguments. Code in C++ that calls create has to pass a limit of its own.
const ClassDef& TtsAudioTool::definition() {
  using Bind = Bind<TtsAudioTool>;
  static const ClassDef definition = Bind::class_def(kModule, "TtsAudioTool", kTtsDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&TtsAudioTool::create>(
          "(api_key, model=\"tts-1\", base_url=None, timeout_s=120, max_text_len=4096)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int, max_text_len: int)"),
      Bind::repr<&TtsAudioTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<TtsAudioTool>>(),
      Bind::getter<&TtsAudioTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

// Unlike the text limit of TtsAudioTool, the file size limit goes straight into the braces, as the
// last value of WhisperConfig. It follows the timeout there just as it does in the parameter list.
WhisperTranscribeTool WhisperTranscribeTool::create(std::string api_key, std::string model,
                                                    std::optional<std::string> base_url, std::uint64_t timeout_s,
                                                    std::uint64_t max_file_size_bytes) {
  WhisperTranscribeTool tool;
  tool.native_ = std::make_shared<media::WhisperTranscribeTool>(
      media::WhisperConfig{std::move(api_key), base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl),
                           std::move(model), seconds_of(timeout_s), max_file_size_bytes});
  return tool;
}

// The default of max_file_size_bytes, 26214400, is 25 * 1024 * 1024, so 25 MiB. A caller whose
// service takes other sizes sets it here, since it is no argument of the single call.
const ClassDef& WhisperTranscribeTool::definition() {
  using Bind = Bind<WhisperTranscribeTool>;
  static const ClassDef definition = Bind::class_def(kModule, "WhisperTranscribeTool", kWhisperDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&WhisperTranscribeTool::create>(
          "(api_key, model=\"whisper-1\", base_url=None, timeout_s=120, max_file_size_bytes=26214400)",
          "(api_key: str, model: str, base_url: str | None, timeout_s: int, max_file_size_bytes: int)"),
      Bind::repr<&WhisperTranscribeTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<WhisperTranscribeTool>>(),
      Bind::getter<&WhisperTranscribeTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

// base_url is passed on still optional, without the kOpenAiBaseUrl fallback of the other three
// classes, because that root belongs to another service. The choice for None is left to the native
// tool, and so is a missing from_addr.
GmailSendTool GmailSendTool::create(std::string access_token, std::optional<std::string> base_url,
                                    std::uint64_t timeout_s, std::optional<std::string> from_addr) {
  GmailSendTool tool;
  // GmailSendConfig takes from_addr before the timeout, the reverse of create's order. base_url
  // and from_addr have the same type, so the compiler would not notice if those two were
  // exchanged.
  tool.native_ = std::make_shared<media::GmailSendTool>(media::GmailSendConfig{
      std::move(access_token), std::move(base_url), std::move(from_addr), seconds_of(timeout_s)});
  return tool;
}

// Only access_token is required. from_addr comes last in the signature, after timeout_s, so
// callers best pass it by keyword, as the example in kGmailDoc does; a second positional argument
// would be taken as base_url.
const ClassDef& GmailSendTool::definition() {
  using Bind = Bind<GmailSendTool>;
  static const ClassDef definition = Bind::class_def(kModule, "GmailSendTool", kGmailDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&GmailSendTool::create>("(access_token, base_url=None, timeout_s=30, from_addr=None)",
          "(access_token: str, base_url: str | None, timeout_s: int, from_addr: str | None)"),
      Bind::repr<&GmailSendTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<GmailSendTool>>(),
      Bind::getter<&GmailSendTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

}  // namespace tarnwick::py::tools
