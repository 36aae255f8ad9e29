#include "tarnwick/core/embeddings.hpp"

#include "contract_call.hpp"

namespace tarnwick::core {

Embedding Embeddings::embed_query(std::string_view text) {
  return contract_call([&] { return do_embed_query(text); });
}

std::vector<Embedding> Embeddings::embed_documents(std::span<const std::string> texts) {
  return contract_call([&] { return do_embed_documents(texts); });
}

}  // namespace tarnwick::core
