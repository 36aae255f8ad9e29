/*
 * Binds a few-shot chat prompt to Python. Construction turns the example dicts into JSON and keeps
 * them beside two chat templates and an optional prefix; formatting passes the caller's variables
 * to the native template and turns the resulting messages into Python dicts. The examples are
 * fixed at construction, so one object can be formatted repeatedly with different variables.
 */
#include "prompts/prompts.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/json.hpp"
#include "prompts/prompt_conversions.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::py::prompts {

namespace {

}  // namespace

// ---- FewShotChatPromptTemplate --------------------------------------------------

FewShotChatPromptTemplate FewShotChatPromptTemplate::create(const ChatPromptTemplate& example_prompt,
                                                            const List& examples,
                                                            const ChatPromptTemplate& input_prompt,
                                                            std::optional<std::string> system_prefix) {
  // The examples are held as JSON rather than as references to the dicts, so later changes to the
  // caller's list or dicts do not reach the prompt.
  std::vector<core::BoxedJson> stored;
  // The size is read again on every pass, so a list that changes length during a conversion is not
  // indexed past its end. PyList_GetItem returns a borrowed reference, hence Object::borrow.
  for (Py_ssize_t index = 0; index < PyList_Size(examples.get()); ++index) {
    const Object item = Object::borrow(PyList_GetItem(examples.get(), index));
    if (!PyDict_Check(item.get())) throw PendingError(PyExc_ValueError, "each example must be a dict");
    stored.emplace_back(py_dict_to_json_object(item.get()));
  }
  FewShotChatPromptTemplate result;
  result.template_.example_prompt = example_prompt.native_template();
  result.template_.examples = std::move(stored);
  result.template_.input_prompt = input_prompt.native_template();
  result.template_.system_prefix = std::move(system_prefix);
  return result;
}

// No PromptValue comes in between as it does for ChatPromptTemplate::format: the native call
// already yields finished messages, which go straight to the dict conversion.
Object FewShotChatPromptTemplate::format(std::optional<Dict> vars) const {
  return messages_to_list(template_.format(vars_to_json(vars)));
}

// Prints the number of examples, not their content: two examples give
// FewShotChatPromptTemplate(examples=2).
std::string FewShotChatPromptTemplate::repr() const {
  return fmt::format("FewShotChatPromptTemplate(examples={})", template_.examples.size());
}

constexpr std::string_view kFewShotDoc =
    "A prompt that shows worked examples before the caller's input.\n\n"
    "The output is the optional system prefix, then each example rendered through\n"
    "`example_prompt` with its own variables, then `input_prompt` rendered with the\n"
    "variables given to `format`.\n\n"
    "    example = ChatPromptTemplate().user(\"{{ input }}\").assistant(\"{{ output }}\")\n"
    "    few = FewShotChatPromptTemplate(example, [{\"input\": \"2+2\", \"output\": \"4\"}],\n"
    "                                    ChatPromptTemplate().user(\"{{ question }}\"),\n"
    "                                    system_prefix=\"Answer with a number.\")\n"
    "    messages = few.format({\"question\": \"3+3\"})";

const ClassDef& FewShotChatPromptTemplate::definition() {
  using B = Bind<FewShotChatPromptTemplate>;
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const ClassDef definition = B::class_def(kModule, "FewShotChatPromptTemplate", kFewShotDoc, {
      B::pickles_as_made(),
      B::constructor<&FewShotChatPromptTemplate::create>("(example_prompt, examples, input_prompt, system_prefix=None)",
          "(example_prompt: ChatPromptTemplate, examples: list[dict[str, Any]], input_prompt: ChatPromptTemplate, "
          "system_prefix: str | None)"),
      B::method<&FewShotChatPromptTemplate::format>(
          "format",
          "format($self, vars=None)\n--\n\nThe rendered messages as a list of {\"role\", \"content\"} dicts. `vars` "
          "feeds\nthe input prompt only; every example carries its own variables, fixed at\nconstruction.",
          "(vars: dict[str, Any] | None) -> list[TextMessage]"),
      B::repr<&FewShotChatPromptTemplate::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::prompts
