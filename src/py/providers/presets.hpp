// The module functions that build an OpenAIChat already pointed at one of the
// services that speak the OpenAI chat-completions protocol.
#pragma once

namespace tarnwick::py {
struct FunctionEntry;
}

namespace tarnwick::py::providers {

extern const FunctionEntry kXaiChat;
extern const FunctionEntry kGroqChat;
extern const FunctionEntry kOllamaChat;
extern const FunctionEntry kMistralChat;
extern const FunctionEntry kDeepseekChat;
extern const FunctionEntry kTogetherChat;
extern const FunctionEntry kFireworksChat;

}  // namespace tarnwick::py::providers
