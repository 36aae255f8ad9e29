// Reciprocal-rank fusion of 10 ranked lists of 1,000 documents (ids drawn
// from 3,000, so most documents appear in several lists; content and
// metadata as a passage carries them), cut to the top 10, against the same
// fusion written as a plain Python dict loop (baseline_rrf_dict.py, same
// lists, same run). Both must give the same whole fused order first: the
// same ids and scores, the Python side in double precision. The sides take
// turns for three rounds; each figure is the median round. Once with short
// ids ("doc17"), once with ids of 36 bytes, the size of a UUID's text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "python_baseline.hpp"
#include "tarnwick/retrieval/fusion.hpp"

namespace {

using tarnwick::bench::best_seconds;
using tarnwick::bench::run_command;
using tarnwick::bench::write_temporary;
using tarnwick::core::Document;

constexpr int kLists = 10;
constexpr int kListLength = 1000;
constexpr int kDistinctIds = 3000;
constexpr float kRrfK = 60.0f;
constexpr std::size_t kTop = 10;
constexpr int kFusionsPerRun = 200;
constexpr int kRounds = 3;

struct Input {
  std::vector<std::vector<Document>> lists;
  std::vector<float> weights;
  std::string file_text;  // the same lists as the baseline reads them
};

// The id of document `number`, in one of the two shapes measured.
using IdOf = std::string (*)(int number);

std::string short_id(int number) { return "doc" + std::to_string(number); }

std::string uuid_sized_id(int number) {
  std::string digits = std::to_string(number);
  return "0f1e2d3c-4b5a-4978-8695-a4b3" + std::string(8 - digits.size(), '0') + digits;
}

Input make_input(IdOf id_of) {
  std::mt19937_64 random(7);
  std::vector<int> pool(kDistinctIds);
  for (int id = 0; id < kDistinctIds; ++id) pool[id] = id;
  Input input;
  for (int list_idx = 0; list_idx < kLists; ++list_idx) {
    std::shuffle(pool.begin(), pool.end(), random);
    const float weight = 1.0f + 0.25f * static_cast<float>(list_idx % 4);  // exact in both precisions
    input.weights.push_back(weight);
    std::ostringstream line;
    line << weight;
    std::vector<Document> documents;
    for (int position = 0; position < kListLength; ++position) {
      const std::string id = id_of(pool[position]);
      std::string content;
      for (int repeat = 0; repeat < 8; ++repeat) content += "passage " + id + " ";
      Document document;
      document.content = std::move(content);
      document.id = id;
      document.metadata.emplace("source", nlohmann::json("corpus/" + id + ".txt"));
      documents.push_back(std::move(document));
      line << ' ' << id;
    }
    input.lists.push_back(std::move(documents));
    input.file_text += line.str() + "\n";
  }
  return input;
}

std::vector<Document> fuse(const Input& input, std::size_t k) {
  std::vector<tarnwick::retrieval::WeightedList> weighted;
  for (int list_idx = 0; list_idx < kLists; ++list_idx) {
    weighted.push_back({input.lists[list_idx], input.weights[list_idx]});
  }
  return tarnwick::retrieval::rrf_fuse(weighted, kRrfK, k);
}

// Whether the baseline's whole fused order ("<id> <score>" lines) is ours:
// the same ids, each score equal up to single precision, and the top in
// the same order.
bool same_fusion(const Input& input, std::istringstream& baseline) {
  const std::vector<Document> ours = fuse(input, static_cast<std::size_t>(kLists) * kListLength);
  std::map<std::string, double> theirs;
  std::vector<std::string> their_order;
  std::string id;
  double score = 0;
  while (baseline >> id >> score) {
    theirs[id] = score;
    their_order.push_back(id);
  }
  if (theirs.size() != ours.size()) return false;
  for (std::size_t position = 0; position < ours.size(); ++position) {
    const auto found = theirs.find(*ours[position].id);
    if (found == theirs.end() || std::fabs(found->second - *ours[position].score) > 1e-6 * found->second) return false;
    if (position < kTop && their_order[position] != *ours[position].id) return false;
  }
  return true;
}

// One run of the baseline script over the lists in `path`: its fusions per
// second, and its whole fused order checked against ours. False when it
// failed or differs.
bool run_baseline(const Input& input, const std::string& path, const char* label, double& per_second) {
  std::string output;
  const bool ran = run_command("python3 " TARNWICK_SOURCE_DIR "/bench/rrf_fuse/baseline_rrf_dict.py " + path + " " +
                                   std::to_string(kRrfK) + " " + std::to_string(kTop),
                               output);
  std::istringstream baseline(output);
  if (!ran || !(baseline >> per_second)) {
    std::fprintf(stderr, "bench_rrf_fuse: the baseline failed\n");
    return false;
  }
  if (!same_fusion(input, baseline)) {
    std::fprintf(stderr, "bench_rrf_fuse: the fused orders differ (%s)\n", label);
    return false;
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Measures one shape of ids and prints its line; false when the baseline
// failed or its fusion differs from ours. The two sides take turns, a few
// rounds each, and each side's figure is its median round: the load of a
// shared machine changes from one moment to the next.
bool measure(const char* label, IdOf id_of) {
  const Input input = make_input(id_of);
  const std::string path = write_temporary(input.file_text);
  std::vector<double> ours, theirs;
  std::size_t kept = 0;
  bool is_sound = true;
  for (int round = 0; round < kRounds && is_sound; ++round) {
    double baseline_per_second = 0;
    is_sound = run_baseline(input, path, label, baseline_per_second);
    theirs.push_back(baseline_per_second);
    const double seconds = best_seconds(5, [&] {
      for (int run = 0; run < kFusionsPerRun; ++run) kept += fuse(input, kTop).size();
    });
    ours.push_back(kFusionsPerRun / seconds);
  }
  unlink(path.c_str());
  if (!is_sound) return false;
  std::printf("rrf_fuse, %d lists x %d documents, %s, top %zu\tfusions/s\t%.2f\tpython dict loop\t%.2f\n", kLists,
              kListLength, label, kTop, median(ours), median(theirs));
  return kept != 0;
}

}  // namespace

int main() {
  const bool short_ok = measure("short ids", short_id);
  const bool uuid_ok = measure("36-byte ids", uuid_sized_id);
  return short_ok && uuid_ok ? 0 : 1;
}
