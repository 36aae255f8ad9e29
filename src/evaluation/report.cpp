// The evaluation report's aggregate and its JSON form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/evaluation/harness.hpp"
#include "tarnwick/evaluation/report_shape.hpp"

namespace tarnwick::evaluation {
namespace {

// The report as compact JSON text.
class JsonForm {
 public:
  // Keeps a reference, so the string must outlive the form.
  explicit JsonForm(std::string& out) : out_(out) {}

  void begin_report() { open('{'); }
  void end_report() { close('}'); }
  void begin_cases(std::size_t) {
    member(ReportKey::kPerCase);
    open('[');
  }
  void end_cases() { close(']'); }
  // An array element has no key, so the comma is handled here instead of through named().
  void begin_case(const EvalCaseResult&) {
    separate();
    open('{');
  }
  void end_case() { close('}'); }
  void begin(ReportKey key) {
    member(key);
    open('{');
  }
  void begin_named(std::size_t, std::string_view name) {
    named(name);
    open('{');
  }
  void end() { close('}'); }
  void text(ReportKey key, std::string_view text) {
    member(key);
    core::write_json_string(out_, text);
  }
  void optional_text(ReportKey key, const std::optional<std::string>& text) {
    if (text) return this->text(key, *text);
    member(key);
    out_ += "null";
  }
  void json(ReportKey key, const core::Json& value) {
    member(key);
    core::write_json(out_, value);
  }
  void count(ReportKey key, std::uint64_t value) {
    member(key);
    core::write_json_unsigned(out_, value);
  }
  void score(ReportKey key, double value) {
    member(key);
    core::write_json_double(out_, value);
  }
  void named_score(std::string_view name, double value) {
    named(name);
    core::write_json_double(out_, value);
  }

 private:
  // Needs an open bracket, since it reads the innermost flag. The first entry finds true, writes
  // no comma and clears the flag; the second finds false and writes one.
  void separate() {
    if (!is_first_.back()) out_ += ',';
    is_first_.back() = false;
  }
  void member(ReportKey key) { named(report_key_name(key)); }
  void named(std::string_view name) {
    separate();
    core::write_json_string(out_, name);
    out_ += ':';
  }
  // The new level starts with its own flag. The parent's was already cleared by separate(), so
  // after close() the next sibling gets its comma.
  void open(char bracket) {
    out_ += bracket;
    is_first_.push_back(true);
  }
  void close(char bracket) {
    out_ += bracket;
    is_first_.pop_back();
  }

  std::string& out_;
  std::vector<bool> is_first_;  // per open object or array: nothing written in it yet
};

}  // namespace

EvalAggregate aggregate_eval_report(std::span<const EvalCaseResult> per_case) {
  struct Sum {
    // A view of the name held in the case's scores, valid because the sums do not outlive
    // per_case.
    std::string_view name;
    double total = 0.0;
    std::uint64_t count = 0;
  };
  // By name, in byte order; cases list their entries in that order too, so
  // a case is merged into the sums in one walk.
  std::vector<Sum> sums;
  EvalAggregate aggregate;
  aggregate.n_cases = per_case.size();
  for (const EvalCaseResult& result : per_case) {
    // A failed case counts in n_cases and n_errors but adds nothing to the means.
    if (result.error) {
      ++aggregate.n_errors;
      continue;
    }
    auto sum = sums.begin();
    for (const auto& [name, entry] : result.scores) {
      while (sum != sums.end() && sum->name < name) ++sum;
      // Inserting may move the storage, so the iterator is taken anew. With sums for "a" and "c",
      // a case scoring "b" stops at "c" and inserts before it, which keeps the order.
      if (sum == sums.end() || sum->name != name) sum = sums.insert(sum, Sum{name});
      // A score written null counts as 0.0.
      sum->total += std::isfinite(entry.score) ? entry.score : 0.0;
      ++sum->count;
      ++sum;
    }
  }
  // Each mean divides by the cases that carry that score, not by n_cases: 1.0 and 0.0 from two of
  // three cases give 0.5. The count is at least 1, as a sum is created only when a score is added.
  // Names come in ascending order, so the end is the right hint.
  for (const Sum& sum : sums) {
    aggregate.means.emplace_hint(aggregate.means.end(), std::string(sum.name),
                                 sum.total / static_cast<double>(sum.count));
  }
  return aggregate;
}

std::string EvalReport::to_json() const {
  std::string out;
  // Only an estimate to spare regrowth, 448 bytes for two cases; longer reports still grow the
  // string.
  out.reserve(64 + per_case.size() * 192);
  JsonForm form(out);
  shape_report(*this, form);
  return out;
}

}  // namespace tarnwick::evaluation
