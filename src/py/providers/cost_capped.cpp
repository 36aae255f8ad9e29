/*
 * Exposes to Python a chat wrapper that stops calling its model once a spending limit in dollars
 * is reached. `create` takes the native model out of the given object, picks a price table and
 * builds a native capped model from both. That native model does the checking and charging and
 * holds the running total, so the methods here just forward to it. The class table binds the
 * inherited `invoke` and `ainvoke` beside the spend methods.
 */
#include "providers/cost_capped.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "binding/bind.hpp"
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"
#include "tarnwick/observability/prices.hpp"
#include "tarnwick/resilience/cost_cap.hpp"

namespace tarnwick::py::providers {

namespace {

// The native model and price table carry out these rules, so the text has to change with them. For
// a prompt price of 2.00, cache writes cost 2.50 and cache reads 0.20 per million tokens. With
// keys "gpt-4o" and "gpt-4o-mini", a reply from "gpt-4o-mini" matches both and takes the longer
// key's price.
constexpr std::string_view kCostCappedChatDoc =
    "Hard cap in US dollars on the cumulative spend of any chat model.\n"
    "\n"
    "Before every call the running total is compared with `max_usd`: once\n"
    "the total has reached the cap, the call raises `ValueError` without\n"
    "reaching the wrapped model. Every successful call is then charged from\n"
    "the token usage the provider reported, priced by the model id of the\n"
    "reply (cache writes at 1.25x and cache reads at 0.1x the prompt price).\n"
    "\n"
    "Prices come from the built-in table (`tarnwick.observability.default_prices()`,\n"
    "USD per million tokens). Pass `prices={\"model-key\": (prompt, completion)}`\n"
    "to use exactly your own table instead: it is not merged with the built-in\n"
    "one, and a model matching no key costs nothing. A key prices every model\n"
    "id that contains it, case-insensitively; the longest matching key wins.\n"
    "\n"
    "Calls running at the same time may all pass the check before any is\n"
    "charged, so the total can end above the cap; the next call is refused.\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import OpenAIChat, CostCappedChat\n"
    "chat = CostCappedChat(OpenAIChat(api_key=..., model=\"gpt-4o-mini\"), max_usd=5.0)\n"
    "resp = chat.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "print(chat.total_usd(), chat.remaining_usd())\n"
    "chat.reset()  # e.g. at midnight UTC for a daily budget\n"
    "```";

// The table a `prices` dict gives: its entries in the dict's order, each a
// str key and a tuple of two numbers. The first bad entry raises the
// conversion's own error, with no argument name in front.
observability::PriceTable price_table_of(const Dict& prices) {
  // Starts empty, not from the built-in prices, which is what makes a caller's table replace them.
  observability::PriceTable table;
  for_each_item(prices.get(), [&](PyObject* key, PyObject* value) {
    auto name = from_python<std::string>(key);
    // The pair is prompt price, then completion price. With (2.0, 8.0), 1,000 prompt and 500
    // completion tokens cost 0.002 + 0.004 = 0.006 dollars. A failed conversion leaves the loop by
    // exception and the partial table is dropped.
    const auto [prompt, completion] = from_python<std::pair<double, double>>(value);
    table.insert_or_assign(std::move(name), observability::ModelPrice{prompt, completion});
  });
  return table;
}

}  // namespace

// `capped` is copied into the base, not moved, because the base is initialised first and
// `capped.get()` is read after it. `capped_` is a plain pointer that owns nothing, so it relies on
// the base keeping its share of the model.
CostCappedChat::CostCappedChat(std::shared_ptr<resilience::CostCappedChatModel> capped, SourceObjects sources)
    : DecoratorChat(capped, std::move(sources)), capped_(capped.get()) {}

CostCappedChat CostCappedChat::create(const Object& model, double max_usd, const std::optional<Dict>& prices) {
  WrappedModel wrapped = wrapped_model(model.get());
  // None and an empty dict differ: None selects the built-in prices, while `{}` gives an empty
  // table under which no model matches and nothing is charged.
  observability::PriceTable table = prices ? price_table_of(*prices) : observability::default_prices();
  return CostCappedChat(
      std::make_shared<resilience::CostCappedChatModel>(std::move(wrapped.model), max_usd, std::move(table)),
      std::move(wrapped.sources));
}

double CostCappedChat::total_usd() const { return capped_->total_usd(); }

// With a cap of 5.00 and 5.20 spent by overlapping calls, this gives 0, not -0.20.
double CostCappedChat::remaining_usd() const { return capped_->remaining_usd(); }

// Can be const because the total lives in the native model, not in this object.
void CostCappedChat::reset() const { capped_->reset(); }

std::string CostCappedChat::repr() const {
  // Amounts are rounded to four decimals: 1.23456 spent of 5 shows as $1.2346 and $3.7654. The two
  // are read separately, so a call finishing in between can make them disagree slightly.
  return fmt::format("CostCappedChat(inner={}, spent=${:.4f}, remaining=${:.4f})", capped_->name(),
                     capped_->total_usd(), capped_->remaining_usd());
}

const ClassDef& CostCappedChat::definition() {
  using Bind = py::Bind<CostCappedChat>;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const ClassDef definition = Bind::class_def(kModule, "CostCappedChat", kCostCappedChatDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&CostCappedChat::create>("(model, max_usd, prices=None)",
          "(model: ChatModel, max_usd: float, prices: dict[str, tuple[float, float]] | None)"),
      Bind::repr<&CostCappedChat::repr>(),
      Bind::yields<kChatModelRole, &CostCappedChat::inner>(),
      Bind::method<&DecoratorChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&DecoratorChat::invoke>("invoke", kChatInvokeSignature.text,
          kChatInvokeTypes,
          "Sends the messages to the wrapped model, unless the spend so far has reached `max_usd`, and charges "
          "the reply's token usage at the price of its model. Returns the wrapped model's reply dict; raises "
          "ValueError when the cap is reached (the model is not called) and with the wrapped model's error."),
      Bind::method<&CostCappedChat::total_usd>(
          "total_usd", "total_usd($self)\n--\n\nCumulative USD spent through this wrapper.",
          "() -> float"),
      Bind::method<&CostCappedChat::remaining_usd>(
          "remaining_usd", "remaining_usd($self)\n--\n\n`max_usd - total_usd`, floored at 0.",
          "() -> float"),
      Bind::method<&CostCappedChat::reset>(
          "reset", "reset($self)\n--\n\nReset the spend counter — e.g. at midnight UTC for a daily budget.",
          "() -> None"),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
