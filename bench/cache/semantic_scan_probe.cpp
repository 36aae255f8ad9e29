// The native half of bench_semantic.py: loads `entries` (n × dim float32,
// row-major) into a semantic store, then for each query of `queries` (q ×
// dim) finds the nearest entry. Prints one line per query ("index
// similarity") for the caller to check against numpy, then the best time of
// seven passes over all queries, in ns per lookup.
//
//   semantic_scan_probe <entries file> <queries file> <dim>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "tarnwick/cache/semantic.hpp"

using namespace tarnwick;

namespace {

class NoEmbeddings final : public core::Embeddings {
 public:
  std::string_view name() const override { return "none"; }
  std::size_t dimensions() const override { return 0; }

 private:
  core::Embedding do_embed_query(std::string_view) override { return {}; }
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string>) override { return {}; }
};

std::vector<core::Embedding> read_rows(const char* path, std::size_t dim) {
  std::ifstream file(path, std::ios::binary);
  std::vector<core::Embedding> rows;
  core::Embedding row(dim);
  while (file.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(dim * sizeof(float)))) rows.push_back(row);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: semantic_scan_probe <entries> <queries> <dim>\n");
    return 2;
  }
  const std::size_t dim = std::strtoul(argv[3], nullptr, 10);
  const std::vector<core::Embedding> entries = read_rows(argv[1], dim);
  const std::vector<core::Embedding> queries = read_rows(argv[2], dim);
  cache::SemanticCache store(std::make_shared<NoEmbeddings>(), 0.95f, entries.size());
  for (std::size_t entry_idx = 0; entry_idx < entries.size(); ++entry_idx) {
    store.insert_vector(entries[entry_idx], core::ChatResponse{});
  }
  for (const core::Embedding& query : queries) {
    const auto nearest = store.nearest(query);
    std::printf("%zu %.9g\n", nearest->index, static_cast<double>(nearest->similarity));
  }
  double best = std::numeric_limits<double>::infinity();
  for (int repeat = 0; repeat < 8; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    for (const core::Embedding& query : queries) {
      if (!store.nearest(query)) return 1;
    }
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (repeat > 0) best = std::min(best, elapsed / static_cast<double>(queries.size()));
  }
  std::printf("%.0f\n", best);
  return 0;
}
