// The evaluation report's aggregate and its JSON form.
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/evaluation/harness.hpp"

namespace tarnwick::evaluation {
namespace {

void write_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    core::write_json_string(out, *text);
  } else {
    out += "null";
  }
}

void write_case(std::string& out, const EvalCaseResult& result) {
  out += "{\"input\":";
  core::write_json_string(out, result.input);
  out += ",\"expected\":";
  write_optional_string(out, result.expected);
  out += ",\"output\":";
  write_optional_string(out, result.output);
  out += ",\"scores\":{";
  bool is_first = true;
  for (const auto& [name, entry] : result.scores) {
    if (!is_first) out += ',';
    is_first = false;
    core::write_json_string(out, name);
    out += ":{\"explanation\":";
    write_optional_string(out, entry.explanation);
    out += ",\"score\":";
    core::write_json_double(out, entry.score);
    out += '}';
  }
  out += '}';
  if (result.error) {
    out += ",\"error\":";
    core::write_json_string(out, *result.error);
  }
  out += ",\"metadata\":";
  core::write_json(out, *result.metadata);
  out += '}';
}

}  // namespace

EvalAggregate aggregate_eval_report(std::span<const EvalCaseResult> per_case) {
  struct Sum {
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
    if (result.error) {
      ++aggregate.n_errors;
      continue;
    }
    auto sum = sums.begin();
    for (const auto& [name, entry] : result.scores) {
      while (sum != sums.end() && sum->name < name) ++sum;
      if (sum == sums.end() || sum->name != name) sum = sums.insert(sum, Sum{name});
      // A score written null counts as 0.0.
      sum->total += std::isfinite(entry.score) ? entry.score : 0.0;
      ++sum->count;
      ++sum;
    }
  }
  for (const Sum& sum : sums) {
    aggregate.means.emplace_hint(aggregate.means.end(), std::string(sum.name),
                                 sum.total / static_cast<double>(sum.count));
  }
  return aggregate;
}

std::string EvalReport::to_json() const {
  std::string out;
  out.reserve(64 + per_case.size() * 192);
  out += "{\"per_case\":[";
  for (std::size_t case_idx = 0; case_idx < per_case.size(); ++case_idx) {
    if (case_idx > 0) out += ',';
    write_case(out, per_case[case_idx]);
  }
  out += "],\"aggregate\":{\"n_cases\":";
  core::write_json_unsigned(out, aggregate.n_cases);
  out += ",\"n_errors\":";
  core::write_json_unsigned(out, aggregate.n_errors);
  out += ",\"means\":{";
  bool is_first = true;
  for (const auto& [name, mean] : aggregate.means) {
    if (!is_first) out += ',';
    is_first = false;
    core::write_json_string(out, name);
    out += ':';
    core::write_json_double(out, mean);
  }
  out += "}}}";
  return out;
}

}  // namespace tarnwick::evaluation
