/*
 * Turns a constant array of price rows into a hash table and finds the row that fits a model id.
 * An exact key is tried first; failing that, the whole table is scanned for keys contained in the
 * id, ignoring ASCII case. The scan has no early exit, since a later row may hold a longer key.
 */
#include "tarnwick/observability/prices.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tarnwick::observability {

namespace {

struct PriceRow {
  std::string_view key;
  double prompt;
  double completion;
};

// Row order has no effect, but keys must differ: emplace keeps the first of two equal keys. The
// size must match the rows: a missing one would leave a zeroed row whose empty key matches every
// id at price 0.
constexpr std::array<PriceRow, 47> kBuiltInPrices = {{
    {"gpt-4o-mini", 0.15, 0.6},
    {"gpt-4o", 2.5, 10.0},
    {"gpt-4-turbo", 10.0, 30.0},
    {"gpt-4", 30.0, 60.0},
    {"gpt-3.5-turbo", 0.5, 1.5},
    {"o1-mini", 3.0, 12.0},
    {"o1", 15.0, 60.0},
    {"o3-mini", 1.1, 4.4},
    {"text-embedding-3-large", 0.13, 0.0},
    {"text-embedding-3-small", 0.02, 0.0},
    {"claude-haiku-4", 1.0, 5.0},
    {"claude-sonnet-4", 3.0, 15.0},
    {"claude-opus-4-7", 15.0, 75.0},
    {"claude-opus-4", 15.0, 75.0},
    {"claude-3-5-sonnet", 3.0, 15.0},
    {"claude-3-5-haiku", 0.8, 4.0},
    {"claude-3-opus", 15.0, 75.0},
    {"claude-3-sonnet", 3.0, 15.0},
    {"claude-3-haiku", 0.25, 1.25},
    {"gemini-2.0-flash", 0.075, 0.3},
    {"gemini-1.5-flash", 0.075, 0.3},
    {"gemini-1.5-pro", 1.25, 5.0},
    {"text-embedding-004", 0.025, 0.0},
    {"command-r-plus", 2.5, 10.0},
    {"command-r", 0.15, 0.6},
    {"embed-english-v3", 0.1, 0.0},
    {"embed-multilingual-v3", 0.1, 0.0},
    {"voyage-3-large", 0.18, 0.0},
    {"voyage-3", 0.06, 0.0},
    {"rerank-2-lite", 0.02, 0.0},
    {"rerank-2", 0.05, 0.0},
    {"jina-embeddings-v3", 0.018, 0.0},
    {"jina-reranker-v2", 0.018, 0.0},
    {"llama-3.3-70b", 0.59, 0.79},
    {"llama-3.1-70b", 0.59, 0.79},
    {"llama-3.1-8b", 0.05, 0.08},
    {"mixtral-8x7b", 0.5, 0.5},
    {"mixtral-8x22b", 1.2, 1.2},
    {"mistral-large", 2.0, 6.0},
    {"mistral-small", 0.2, 0.6},
    {"codestral", 0.3, 0.9},
    {"pixtral-large", 2.0, 6.0},
    {"deepseek-chat", 0.27, 1.1},
    {"deepseek-reasoner", 0.55, 2.19},
    {"grok-2", 2.0, 10.0},
    {"titan-embed-text-v2", 0.02, 0.0},
    {"titan-embed-text-v1", 0.1, 0.0},
}};

// Independent of the locale; bytes outside A to Z, such as those of UTF-8 sequences, stay as they
// are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

// Whether `key`, lower-cased, occurs in the already lower-cased `id`.
bool contains_lowered(std::string_view id, std::string_view key) {
  // Searching for an empty key returns id.begin(), which equals id.end() when the id is empty too;
  // the key.empty() test covers that case.
  return std::search(id.begin(), id.end(), key.begin(), key.end(),
                     [](char id_char, char key_char) { return id_char == ascii_lower(key_char); }) != id.end() ||
         key.empty();
}

}  // namespace

PriceTable default_prices() {
  PriceTable table;
  table.reserve(kBuiltInPrices.size());
  for (const PriceRow& row : kBuiltInPrices) table.emplace(row.key, ModelPrice{row.prompt, row.completion});
  return table;
}

std::optional<ModelPrice> lookup_price(const PriceTable& table, std::string_view model_id) {
  if (auto exact = table.find(std::string(model_id)); exact != table.end()) return exact->second;
  const std::string id = ascii_lower(model_id);
  const PriceTable::value_type* best = nullptr;
  for (const PriceTable::value_type& row : table) {
    const std::string& key = row.first;
    if (!contains_lowered(id, key)) continue;
    // Makes the result independent of the table's iteration order. The id "claude-opus-4-7-x"
    // contains "claude-opus-4" (13 characters) and "claude-opus-4-7" (15), so the latter wins.
    // With keys "GPT-4" and "gpt-4" and the id "Gpt-4", the lengths tie and "GPT-4" wins, as 'G'
    // sorts before 'g'.
    const bool is_better = best == nullptr || key.size() > best->first.size() ||
                           (key.size() == best->first.size() && key < best->first);
    if (is_better) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  return best->second;
}

}  // namespace tarnwick::observability
