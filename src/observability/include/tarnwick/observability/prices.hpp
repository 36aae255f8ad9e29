// Model prices in US dollars per million tokens, and their lookup by model id.
//
// The built-in table covers the major hosted chat, embedding and reranking
// models (47 rows; embedding and reranking models have a completion price of
// 0). lookup_price tolerates versioned and differently cased ids: an exact
// key wins, else the longest key contained in the lower-cased id, so
// "gpt-4o-mini-2024-07-18" takes the prices of "gpt-4o-mini", not "gpt-4o".
//
// Thread-safety: plain values; const use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::observability {

struct ModelPrice {
  double prompt = 0.0;      // USD per million prompt tokens
  double completion = 0.0;  // USD per million completion tokens

  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

// Model key to its prices. Keys are unique; the table has no order.
using PriceTable = std::unordered_map<std::string, ModelPrice>;

// A new table holding the 47 built-in rows; each call builds its own.
PriceTable default_prices();

// The prices of `model_id`: the row whose key equals the id exactly; else,
// among the keys that the id lower-cased (ASCII letters only) contains once
// they are lower-cased the same way, the longest (an empty key matches every
// id); of equally long matches, the smallest key in byte order. nullopt when
// no key matches.
std::optional<ModelPrice> lookup_price(const PriceTable& table, std::string_view model_id);

}  // namespace tarnwick::observability
