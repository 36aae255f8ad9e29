#include "providers/self_consistency.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "binding/dict.hpp"
#include "callback.hpp"
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"
#include "tarnwick/resilience/self_consistency.hpp"

namespace tarnwick::py::providers {

namespace {

constexpr std::string_view kSelfConsistencyChatDoc =
    "Self-consistency sampling: ask the wrapped model the same question\n"
    "`samples` times at once, all at `temperature` (the `temperature` given\n"
    "to `invoke` is ignored), and return the answer that wins a vote. The\n"
    "returned `usage` is the sum over every successful sample, since each\n"
    "was paid for. Samples that fail are left out of the vote; only when all\n"
    "fail does `invoke` raise `ValueError`, with the first sample's error.\n"
    "\n"
    "Default vote: the most frequent answer text, compared after trimming,\n"
    "lower-casing and collapsing white space; the earliest answer with that\n"
    "text is returned unchanged.\n"
    "\n"
    "`voter`: a callable that gives each answer a key. It is called once per\n"
    "answer, in sample order, with one dict {\"text\": str, \"model\": str,\n"
    "\"usage\": {\"prompt\": int, \"completion\": int, \"total\": int}} and returns\n"
    "a str key, or None to abstain. The most frequent key wins (keys are\n"
    "compared exactly) and the earliest answer with it is returned. A voter\n"
    "that raises or returns anything but a str abstains for that answer; when\n"
    "every answer abstains, the first answer is returned.\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import OpenAIChat, SelfConsistencyChat\n"
    "raw = OpenAIChat(api_key=..., model=\"gpt-4o-mini\")\n"
    "chat = SelfConsistencyChat(raw, samples=5, temperature=0.8,\n"
    "                           voter=lambda s: s[\"text\"].split()[-1])\n"
    "resp = chat.invoke([{\"role\": \"user\", \"content\": \"What is 17 * 23? End with the number.\"}])\n"
    "```";

// The dict a voter gets for one answer: {"text", "model", "usage": {"prompt",
// "completion", "total"}}.
Object sample_dict(const core::ChatResponse& response) {
  Object usage = dict_of({{"prompt", response.usage.prompt},
                          {"completion", response.usage.completion},
                          {"total", response.usage.total}});
  return dict_of({{"text", response.message.text()}, {"model", response.model}, {"usage", std::move(usage)}});
}

// A voter is called with an answer's dict and gives its key: a str, or
// nullopt (it abstains) for anything else.
struct VoterConversions : CallbackConversions {
  static PyObject* argument(const core::ChatResponse& response) {
    return sample_dict(response).release();
  }
  static std::optional<std::string> result(PyObject* value) {
    if (!PyUnicode_Check(value)) return std::nullopt;
    // Lone surrogates pass through, so that distinct texts keep distinct keys.
    const Object bytes = Object::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
    if (!bytes) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(PyBytes_AsString(bytes.get()), static_cast<std::size_t>(PyBytes_Size(bytes.get())));
  }
};

using VoterCallback = Callback<std::optional<std::string>(const core::ChatResponse&), VoterConversions>;

// The vote through a Python voter. A voter that raises abstains for that
// answer (KeyboardInterrupt and SystemExit also go to the blocking call that
// runs this vote); no vote at all when the voter was dropped, an answer does
// not convert or the interpreter is exiting.
std::optional<std::size_t> vote_in_python(const VoterCallback& voter, std::span<const core::ChatResponse> responses) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(responses.size());
  try {
    for (const core::ChatResponse& response : responses) {
      try {
        keys.push_back(voter(response));
      } catch (const CallbackError& error) {
        if (error.stage() != CallbackStage::kCall) return std::nullopt;
        keys.emplace_back();
      }
    }
  } catch (const InterpreterExiting&) {
    return std::nullopt;
  }
  return resilience::vote_by_key(keys);
}

}  // namespace

SelfConsistencyChat SelfConsistencyChat::create(const Object& model, std::uint64_t samples, double temperature,
                                                const Object& voter) {
  // The frame's narrowing of a temperature to 32 bits.
  const float sampling_temperature = *chat_options(temperature, std::nullopt).temperature;
  // The voter lives in its slot, held by the vote function, held by the
  // native model: the path along which the collector may see it.
  std::shared_ptr<PyRef> held_voter;
  std::shared_ptr<const resilience::VoteFn> vote;
  if (!voter.is_none()) {
    held_voter = std::make_shared<PyRef>(PyRef::borrow(voter.get()));
    vote = std::make_shared<const resilience::VoteFn>(
        [voter_callback = VoterCallback(held_voter)](std::span<const core::ChatResponse> responses) {
          return vote_in_python(voter_callback, responses);
        });
  }
  WrappedModel wrapped = wrapped_model(model.get());
  auto native = std::make_shared<resilience::SelfConsistencyChatModel>(
      std::move(wrapped.model), static_cast<std::size_t>(samples), sampling_temperature, vote);
  HiddenReferences references;
  if (held_voter) references = HiddenReferences::at(held_voter, held_voter.get()).behind(vote).behind(native);
  return SelfConsistencyChat(std::move(native), std::move(wrapped.sources), std::move(references));
}

int SelfConsistencyChat::traverse(visitproc visit, void* arg) const {
  if (int result = DecoratorChat::traverse(visit, arg)) return result;
  return voter_.traverse(visit, arg);
}

void SelfConsistencyChat::clear() {
  voter_.clear();
  DecoratorChat::clear();
}

const ClassDef& SelfConsistencyChat::definition() {
  using Bind = py::Bind<SelfConsistencyChat>;
  static const ClassDef definition = Bind::class_def(kModule, "SelfConsistencyChat", kSelfConsistencyChatDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&SelfConsistencyChat::create>("(model, samples=5, temperature=0.7, voter=None)",
          "(model: ChatModel, samples: int, temperature: float, voter: Callable[[VoterAnswer], str | None] | None)"),
      Bind::repr<&SelfConsistencyChat::repr>(),
      Bind::yields<kChatModelRole, &SelfConsistencyChat::inner>(),
      Bind::method<&DecoratorChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&DecoratorChat::invoke>(
          "invoke", doc<kChatInvokeSignature,
                        "Asks the wrapped model `samples` times at once at the constructor's temperature,\n"
                        "votes among the answers that succeed (through `voter` when one is given) and\n"
                        "returns the winner's reply dict, its `usage` summed over them. Raises ValueError\n"
                        "with the first sample's error when every sample fails.">(),
          kChatInvokeTypes),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
