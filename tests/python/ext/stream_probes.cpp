// Probes of the stream mechanism and the module registry for the Python
// tests: `ScriptedChat`, a scripted chat model whose `stream` returns a real
// ChatStream (spawn_chat_stream and all), with a gate that holds the model's
// stream before each item; and `build_tree`, which runs the registry's
// builder over a small table.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "binding/json.hpp"
#include "providers/chat_stream.hpp"
#include "module.hpp"
#include "registrations.hpp"
#include "support/scripted_chat_model.hpp"
#include "tarnwick/providers/openai/chat.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::testing {

namespace {

using py::Bind;

core::FinishReason finish_reason_named(const std::string& name) {
  if (name == "Stop") return core::FinishReason::kStop;
  if (name == "Length") return core::FinishReason::kLength;
  if (name == "ToolCalls") return core::FinishReason::kToolCalls;
  if (name == "ContentFilter") return core::FinishReason::kContentFilter;
  if (name == "Other") return core::FinishReason::kOther;
  throw py::PendingError(PyExc_ValueError, "unknown finish reason " + name);
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return std::nullopt;
  return object[key].get<std::string>();
}

// One scripted item from its description: {"delta": text},
// {"tool_call_delta": {"index", "id", "name", "arguments_delta"}},
// {"done": {"text", "finish_reason", "usage": [five counts], "model"}} or
// {"error": text} (a provider error).
core::ChatStreamItem scripted_item(const nlohmann::json& description) {
  using Event = core::ChatStreamEvent;
  if (description.contains("delta")) return Event(Event::Delta{description["delta"].get<std::string>()});
  if (description.contains("error")) return core::Error::provider(description["error"].get<std::string>());
  if (description.contains("tool_call_delta")) {
    const nlohmann::json& fields = description["tool_call_delta"];
    return Event(Event::ToolCallDelta{fields["index"].get<std::uint32_t>(), optional_text(fields, "id"),
                                      optional_text(fields, "name"), optional_text(fields, "arguments_delta")});
  }
  const nlohmann::json& fields = description.at("done");
  core::ChatResponse response =
      text_reply(fields["text"].get<std::string>(), fields["model"].get<std::string>(),
                 finish_reason_named(fields["finish_reason"].get<std::string>()));
  const std::vector<std::uint32_t> counts = fields["usage"].get<std::vector<std::uint32_t>>();
  response.usage = core::Usage{counts.at(0), counts.at(1), counts.at(2), counts.at(3), counts.at(4)};
  return Event(Event::Done{std::move(response)});
}

// A scripted chat model. With `gated`, its streams hand out each item only
// against a permit given by `release`.
struct ScriptedChat {
  std::shared_ptr<ScriptedChatModel> model;
  std::shared_ptr<runtime::Semaphore> gate;  // null: items flow freely
  std::shared_ptr<std::atomic<std::int64_t>> produced;

  static const py::ClassDef& definition();

  // With `panic_at`, the model's streams fail with an exception that is not
  // a core error (a panic) instead of handing out the item at that index.
  static ScriptedChat create(bool gated, std::optional<std::uint32_t> panic_at) {
    ScriptedChat chat{std::make_shared<ScriptedChatModel>("scripted"),
                      gated ? std::make_shared<runtime::Semaphore>(0) : nullptr,
                      std::make_shared<std::atomic<std::int64_t>>(0)};
    chat.model->set_before_stream_item([gate = chat.gate, produced = chat.produced, panic_at](std::size_t item_idx) {
      if (gate) gate->acquire().forget();
      if (panic_at && item_idx == *panic_at) throw std::logic_error("scripted panic");
      produced->fetch_add(1);
    });
    return chat;
  }

  void push_stream(std::vector<nlohmann::json> descriptions) const {
    std::vector<core::ChatStreamItem> items;
    for (const nlohmann::json& description : descriptions) items.push_back(scripted_item(description));
    model->push_stream(std::move(items));
  }

  void push_deltas(std::uint32_t count) const {
    std::vector<core::ChatStreamItem> items;
    items.reserve(count);
    for (std::uint32_t item_idx = 0; item_idx < count; ++item_idx) {
      items.emplace_back(std::in_place_index<0>, core::ChatStreamEvent::Delta{std::to_string(item_idx)});
    }
    model->push_stream(std::move(items));
  }

  void push_stream_error(std::string text) const { model->push_stream_error(core::Error::provider(std::move(text))); }

  py::ChatStream stream(std::string prompt, std::optional<float> temperature) const {
    core::ChatOptions options;
    options.temperature = temperature;
    return py::ChatStream(
        py::spawn_chat_stream(model, {core::Message::from_text(core::Role::kUser, std::move(prompt))}, options));
  }

  void release(std::uint64_t count) const {
    if (!gate) throw py::PendingError(PyExc_ValueError, "this model has no gate");
    gate->add_permits(count);
  }
  std::int64_t produced_items() const { return produced->load(); }
  std::int64_t closed_streams() const { return model->closed_streams(); }
  // Holders of the model besides this object: the producers still running.
  std::int64_t other_holders() const { return model.use_count() - 1; }
  // The prompt and temperature of each stream call, in order.
  nlohmann::json stream_calls() const {
    nlohmann::json calls = nlohmann::json::array();
    for (const ScriptedChatModel::Call& call : model->stream_calls()) {
      calls.push_back({call.messages.back().text(),
                       call.options.temperature ? nlohmann::json(*call.options.temperature) : nlohmann::json()});
    }
    return calls;
  }
};

const py::ClassDef& ScriptedChat::definition() {
  using Bind = Bind<ScriptedChat>;
  static const py::ClassDef definition = Bind::class_def("tarnwick_testing", "ScriptedChat", "A scripted chat model.", {
      Bind::constructor<&ScriptedChat::create>("(gated=False, panic_at=None)"),
      Bind::method<&ScriptedChat::push_stream>("push_stream", "push_stream($self, items)\n--\n\nQueues a stream of items."),
      Bind::method<&ScriptedChat::push_deltas>("push_deltas", "push_deltas($self, count)\n--\n\nQueues a stream of `count` deltas."),
      Bind::method<&ScriptedChat::push_stream_error>("push_stream_error", "push_stream_error($self, text)\n--\n\nThe next stream fails to open."),
      Bind::method<&ScriptedChat::stream>("stream", "stream($self, prompt=\"hi\", temperature=None)\n--\n\nA ChatStream of the next scripted stream."),
      Bind::method<&ScriptedChat::release>("release", "release($self, count=1)\n--\n\nLets `count` more items through the gate."),
      Bind::getter<&ScriptedChat::produced_items>("produced"),
      Bind::getter<&ScriptedChat::closed_streams>("closed_streams"),
      Bind::getter<&ScriptedChat::other_holders>("other_holders"),
      Bind::getter<&ScriptedChat::stream_calls>("stream_calls"),
  });
  return definition;
}

std::string probe_echo(std::string text) { return text; }
constexpr py::FunctionEntry kProbeEcho = py::function<&probe_echo>("probe_echo", "probe_echo(text)\n--\n\nEchoes.");

// build_tree(root, submodules): runs the registry's builder on `root` over a
// table of submodules given as [(short name, [entry, ...])], each entry
// ["text", name, value], ["function"] (probe_echo) or ["class"]
// (ScriptedChat). Raises what the builder raised.
void build_tree(const py::Object& root,
                std::vector<std::tuple<std::string, std::vector<std::vector<std::string>>>> submodules) {
  std::deque<std::string> texts;  // the table points into it; the builder copies what it keeps
  py::ModuleTable table;
  for (auto& [short_name, entries] : submodules) {
    py::SubmoduleTable submodule{texts.emplace_back(short_name).c_str(), nullptr, {}};
    for (const std::vector<std::string>& entry : entries) {
      const std::string& kind = entry.at(0);
      if (kind == "text") {
        const char* name = texts.emplace_back(entry.at(1)).c_str();
        submodule.entries.push_back(py::ModuleEntry::of_text(name, texts.emplace_back(entry.at(2)).c_str()));
      } else if (kind == "function") {
        submodule.entries.push_back(py::ModuleEntry::of_function(kProbeEcho));
      } else {
        submodule.entries.push_back(py::ModuleEntry::of_class<ScriptedChat>());
      }
    }
    table.submodules.push_back(std::move(submodule));
  }
  if (!py::init_module(root.get(), table)) throw py::PythonErrorSet{};
}

// add_name(module, name, value): the attaching operation alone.
void add_name(const py::Object& module, std::string name, const py::Object& value) {
  if (!py::add(module.get(), name.c_str(), value.get())) throw py::PythonErrorSet{};
}

// openai_chat_stream(base_url, prompt): a ChatStream of a real OpenAIChat
// talking to `base_url` (a fake server).
py::ChatStream openai_chat_stream(std::string base_url, std::string prompt) {
  providers::openai::OpenAIChatConfig config;
  config.api_key = "test-key";
  config.base_url = std::move(base_url);
  config.model = "gpt-test";
  auto model = std::make_shared<providers::openai::OpenAIChat>(std::move(config));
  return py::ChatStream(
      py::spawn_chat_stream(std::move(model), {core::Message::from_text(core::Role::kUser, std::move(prompt))}, {}));
}

constexpr py::FunctionEntry kFunctions[] = {
    py::function<&openai_chat_stream>("openai_chat_stream",
                                      "openai_chat_stream(base_url, prompt)\n--\n\nA ChatStream of an OpenAIChat."),
    py::function<&build_tree>("build_tree", "build_tree(root, submodules)\n--\n\nRuns the registry's builder."),
    py::function<&add_name>("add_name", "add_name(module, name, value)\n--\n\nAttaches one name."),
};

}  // namespace

bool register_stream_probes(PyObject* module) {
  if (!py::add_class(module, ScriptedChat::definition())) return false;
  for (const py::FunctionEntry& entry : kFunctions) {
    if (!py::add_function(module, entry)) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
