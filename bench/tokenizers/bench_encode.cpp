// Encoding throughput of the byte-pair encodings on a few megabytes of mixed
// text, against the reference encoder (tiktoken from PyPI, run by
// baseline_tiktoken.py on the same bytes in the same run). Both must produce
// the same tokens before either is timed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "tarnwick/tokenizers/encoding.hpp"

namespace {

using tarnwick::tokenizers::Encoding;
using tarnwick::tokenizers::EncodingId;

constexpr int kRepeats = 5;
// Each encoding's name goes to the script as an argument and is the key main looks its result up
// by, so the script has to know every name listed here.
constexpr EncodingId kTimed[] = {EncodingId::kO200kBase, EncodingId::kCl100kBase, EncodingId::kP50kBase,
                                 EncodingId::kR50kBase};

// One line of the script's output after the name, read in this field order.
struct Baseline {
  std::uint64_t count = 0;
  std::uint64_t checksum = 0;
  double megabytes_per_second = 0;
};

// Folds the tokens in order, wrapping modulo 2^64, so the same tokens in another order generally
// give another value. The script has to compute the same function, starting value included, or the
// comparison in main fails.
std::uint64_t checksum(const std::vector<std::uint32_t>& tokens) {
  std::uint64_t state = 0xcbf29ce484222325ull;
  for (std::uint32_t token : tokens) state = (state ^ token) * 0x100000001b3ull;
  return state;
}

std::map<std::string, Baseline> run_baseline(const std::string& corpus_path) {
  std::string command = "python3 " TARNWICK_SOURCE_DIR "/bench/tokenizers/baseline_tiktoken.py";
  command.append(" ").append(corpus_path);
  for (EncodingId id : kTimed) command.append(" ").append(tarnwick::tokenizers::encoding_name(id));
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::perror("popen");
    std::exit(1);
  }
  // Read to end of file before pclose, which closes the read end and then waits for the child:
  // output still unread by then would be lost.
  std::string output;
  char buffer[4096];
  while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "bench_tokenizers: the baseline failed (is tiktoken installed? run scripts/install-deps)\n");
    std::exit(1);
  }
  std::map<std::string, Baseline> baselines;
  std::istringstream lines(output);
  std::string name;
  Baseline baseline;
  // Reading stops at the first line that does not parse; encodings from there on stay out of the
  // map, and main reports them as differing.
  while (lines >> name >> baseline.count >> baseline.checksum >> baseline.megabytes_per_second) {
    baselines[name] = baseline;
  }
  return baselines;
}

}  // namespace

int main() {
  const std::string corpus = tarnwick::bench::mixed_corpus(std::size_t{4} << 20);
  // A writable array, because mkstemp puts the chosen name over the X's in place.
  char corpus_path[] = "/tmp/tarnwick_bench_tokenizers_XXXXXX";
  int descriptor = mkstemp(corpus_path);
  // A short write counts as a failure too, so the script is not handed a truncated corpus.
  if (descriptor < 0 || write(descriptor, corpus.data(), corpus.size()) != static_cast<ssize_t>(corpus.size())) {
    std::perror("corpus file");
    return 1;
  }
  close(descriptor);
  const std::map<std::string, Baseline> baselines = run_baseline(corpus_path);
  // run_baseline returns only after pclose has waited for the script, so nothing reads the file
  // any more.
  unlink(corpus_path);

  for (EncodingId id : kTimed) {
    const std::string name(tarnwick::tokenizers::encoding_name(id));
    auto encoding = Encoding::build(id);
    std::vector<std::uint32_t> tokens = encoding->encode(corpus);
    auto found = baselines.find(name);
    if (found == baselines.end() || found->second.count != tokens.size() ||
        found->second.checksum != checksum(tokens)) {
      std::fprintf(stderr, "bench_tokenizers: %s differs from the reference encoder\n", name.c_str());
      return 1;
    }
    double best = 1e300;
    std::size_t kept = 0;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      auto start = std::chrono::steady_clock::now();
      tokens = encoding->encode(corpus);
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      // The fastest pass sets the figure: 4.2 million bytes in 0.1 s would print as 42 MB/s.
      best = std::min(best, elapsed.count());
      kept += tokens.size();
    }
    if (kept == 0) return 1;  // keeps the result alive
    std::printf("encode %s (%.1f MB mixed text)\tMB/s\t%.2f\ttiktoken encode\t%.2f\n", name.c_str(),
                corpus.size() / 1e6, corpus.size() / best / 1e6, found->second.megabytes_per_second);
  }
  return 0;
}
