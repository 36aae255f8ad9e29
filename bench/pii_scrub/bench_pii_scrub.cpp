// Scrubbing throughput of the built-in PII table on 10 MB of mixed text with
// personal data sprinkled through it, against the same table and rules on
// Python's `re` (baseline_re.py, same bytes, same run); both must produce the
// same text before either is timed. Then 1 MB built to make a backtracking
// engine retry from every word start ("a.a.a...." before an @ that never
// comes): the scrubber stays linear; the baseline is timed on 16 KB of it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "python_baseline.hpp"
#include "tarnwick/resilience/pii_scrubber.hpp"
#include "tokenizers/corpus.hpp"

namespace {

using tarnwick::bench::best_seconds;
using tarnwick::bench::fnv1a;
using tarnwick::bench::run_command;
using tarnwick::bench::write_temporary;

using tarnwick::resilience::PiiScrubber;
using tarnwick::resilience::PiiScrubResult;

constexpr std::size_t kMixedBytes = std::size_t{10} << 20;
constexpr std::size_t kAdversarialBytes = std::size_t{1} << 20;
constexpr std::size_t kBaselineAdversarialBytes = std::size_t{16} << 10;

// The mixed corpus of the tokenizer benchmark with an item of personal data
// after every few hundred bytes, set apart by spaces.
std::string mixed_text() {
  static constexpr std::string_view kItems[] = {
      "jane.doe42@example.com", "415-555-0132",          "(212) 555-0175",   "+44 20 7946 0958",
      "4111 1111 1111 1111",    "4111 1111 1111 1112",   "378282246310005",  "123-45-6789",
      "192.168.10.20",          "fe80:0:0:0:202:b3ff:fe1e:8329",              "AKIAIOSFODNN7EXAMPLE",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
      "12:34:56",
  };
  const std::string corpus = tarnwick::bench::mixed_corpus(kMixedBytes);
  std::mt19937_64 random(7);
  std::string text;
  text.reserve(corpus.size() + corpus.size() / 8);
  std::size_t at = 0;
  while (at < corpus.size()) {
    std::size_t next = std::min(corpus.size(), at + 200 + random() % 400);
    next = std::min(corpus.size(), corpus.find(' ', next) == std::string::npos ? corpus.size() : corpus.find(' ', next));
    text.append(corpus, at, next - at);
    if (next < corpus.size()) {
      text += ' ';
      text += kItems[random() % std::size(kItems)];
      text += ' ';
    }
    at = next;
  }
  return text;
}

std::string adversarial_text() {
  std::string text;
  text.reserve(kAdversarialBytes);
  while (text.size() < kAdversarialBytes) text += "a.";
  return text;
}

}  // namespace

int main() {
  const std::string mixed = mixed_text();
  const std::string adversarial = adversarial_text();
  const std::string mixed_path = write_temporary(mixed);
  const std::string adversarial_path = write_temporary(adversarial);
  const std::string command = "python3 " TARNWICK_SOURCE_DIR "/bench/pii_scrub/baseline_re.py " + mixed_path + " " +
                              adversarial_path + " " + std::to_string(kBaselineAdversarialBytes);
  std::string output;
  const bool has_run = run_command(command, output);
  unlink(mixed_path.c_str());
  unlink(adversarial_path.c_str());
  std::istringstream lines(output);
  std::string label;
  std::size_t baseline_count = 0;
  std::uint64_t baseline_checksum = 0;
  double baseline_mixed = 0;
  std::size_t baseline_adversarial_bytes = 0;
  double baseline_adversarial = 0;
  lines >> label >> baseline_count >> baseline_checksum >> baseline_mixed >> label >> baseline_adversarial_bytes >>
      baseline_adversarial;
  if (!has_run || !lines) {
    std::fprintf(stderr, "bench_pii_scrub: the baseline failed\n");
    return 1;
  }

  const PiiScrubber scrubber = PiiScrubber::with_defaults();
  PiiScrubResult result = scrubber.scrub(mixed);
  if (result.replacements.size() != baseline_count || fnv1a(result.text) != baseline_checksum) {
    std::fprintf(stderr, "bench_pii_scrub: %zu replacements, the baseline made %zu; or the texts differ\n",
                 result.replacements.size(), baseline_count);
    return 1;
  }
  std::size_t kept = 0;
  const double mixed_seconds = best_seconds(3, [&] { kept += scrubber.scrub(mixed).replacements.size(); });
  const double adversarial_seconds = best_seconds(3, [&] { kept += scrubber.scrub(adversarial).text.size(); });
  if (kept == 0) return 1;  // keeps the results alive
  std::printf("pii scrub (%.1f MB mixed text, %zu replacements)\tMB/s\t%.2f\tpython re, same table\t%.2f\n",
              mixed.size() / 1e6, baseline_count, mixed.size() / mixed_seconds / 1e6, baseline_mixed);
  std::printf("pii scrub (1 MB adversarial \"a.a.a...\")\tMB/s\t%.2f\tpython re on %zu KB of it\t%.4f\n",
              adversarial.size() / adversarial_seconds / 1e6, baseline_adversarial_bytes / 1024,
              baseline_adversarial);
  return 0;
}
