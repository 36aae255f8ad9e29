// The classes of `tarnwick.tools` that make media or send mail through
// outside services: DalleImageTool, TtsAudioTool, WhisperTranscribeTool and
// GmailSendTool. Each holds its native
// tool (tools/media) from construction on and never changes; the repr shows
// no setting, so no key or token.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/bind.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::py::tools {

class DalleImageTool {
 public:
  static const ClassDef& definition();
  static DalleImageTool create(std::string api_key, std::string model, std::optional<std::string> base_url,
                               std::uint64_t timeout_s);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "DalleImageTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

class TtsAudioTool {
 public:
  static const ClassDef& definition();
  static TtsAudioTool create(std::string api_key, std::string model, std::optional<std::string> base_url,
                             std::uint64_t timeout_s, std::uint64_t max_text_len);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "TtsAudioTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

class WhisperTranscribeTool {
 public:
  static const ClassDef& definition();
  static WhisperTranscribeTool create(std::string api_key, std::string model, std::optional<std::string> base_url,
                                      std::uint64_t timeout_s, std::uint64_t max_file_size_bytes);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "WhisperTranscribeTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

class GmailSendTool {
 public:
  static const ClassDef& definition();
  static GmailSendTool create(std::string access_token, std::optional<std::string> base_url, std::uint64_t timeout_s,
                              std::optional<std::string> from_addr);
  std::string name() const { return native_->name(); }
  std::string repr() const { return "GmailSendTool()"; }
  std::shared_ptr<core::Tool> native() const noexcept { return native_; }

 private:
  std::shared_ptr<core::Tool> native_;
};

}  // namespace tarnwick::py::tools
