// Cache keys: the content address of a chat response or of an embedding
// vector. A key is 64 lowercase hexadecimal characters, the BLAKE3 digest of
// everything that decides the answer; backends treat it as opaque text, so a
// key means the same entry in every backend.
//
// The bytes hashed are a stored format: existing caches are addressed by
// them. Changing any byte of the stream orphans every cached entry.
//
// Both functions are pure and may run on any thread at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::core {
struct ChatOptions;
struct Message;
}  // namespace tarnwick::core

namespace tarnwick::cache {

// The key of a chat response: the version tag "tarnwick-cache-v2" and a zero
// byte, then the model's cache identity (core::ChatModel::cache_identity:
// service, endpoint, model and constructor settings), the messages JSON and
// the options JSON, each after its length as 8 little-endian bytes.
std::string chat_cache_key(std::string_view model_identity, std::span<const core::Message> messages,
                           const core::ChatOptions& options);

// What a vector was made for: services that embed a search query and a
// document differently (Cohere, Voyage, Jina, Gemini) answer each with a
// vector of its own.
enum class EmbeddingInput { kQuery, kDocument };

// The key of one embedding vector: the tag "tarnwick-embedding-v3" and a
// zero byte; the embedder's cache identity (service, endpoint, model and
// settings), the input's word ("query" or "document") and
// the text, each after its length as 8 little-endian bytes; the dimensions
// as 8 little-endian bytes between the word and the text. The lengths keep
// every field apart (a zero byte in a name cannot pass for the next field).
std::string embedding_cache_key(std::string_view embedder_identity, EmbeddingInput input, std::size_t dimensions,
                                std::string_view text);

// The BLAKE3 digest of `bytes` as 64 lowercase hexadecimal characters: a
// content address for whoever needs one outside the caches (telling texts
// apart without keeping them).
std::string content_digest(std::string_view bytes);

// The options JSON the chat key hashes: all eight options in declaration
// order, an absent one (or a JSON null) written null, the two floats in their
// shortest 32-bit form ("0.7"), tools always an array. Appended to `out`.
void write_options_json(std::string& out, const core::ChatOptions& options);

}  // namespace tarnwick::cache
