// What the clients of vector databases share about the documents they send:
// the random ids of documents that come without one, the refusal of vector
// components that the databases cannot hold, and vectors written as text
// inside a statement or a query.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::retrieval {

// How much of a failed reply's body a store's error text quotes: enough to
// read the database's own message, small enough to log.
inline constexpr std::size_t kStoreErrorQuoteBytes = 1024;

// A new random version-4 UUID, 36 lower-case hexadecimal characters with
// hyphens (8-4-4-4-12), from the system's cryptographic random source.
std::string random_uuid_v4();

// Throws InvalidInput "{what} holds a component that is not finite" when a
// component is NaN or infinite: a database would refuse it or store null in
// its place, and neither may pass as stored.
void require_finite_components(std::span<const float> vector, std::string_view what);
// The same for embedding `index` of a batch, "{prefix}embedding {index}":
// the text is made only for a refused vector, as a batch of tens of
// thousands is checked at every add.
void require_finite_embedding(std::span<const float> vector, std::string_view prefix, std::size_t index);

// A score or distance a server sent as a double, as the 32-bit float the
// store returns; nullopt when it is not finite or lies beyond the float
// range (where it would become an infinite score).
std::optional<float> finite_float(double value) noexcept;

// Appends the vector as a JSON array, each component widened to double and
// written in the shortest form that reads back as that double (0.1f is
// 0.10000000149011612); a component that is not finite as null.
void write_json_vector(std::string& out, std::span<const float> vector);

// Appends the shortest decimal that reads back as the same 32-bit float, in
// positional notation without an exponent: "1", "-0.5", "0.0000001", "-0",
// "16777216"; "NaN", "inf" and "-inf" for the values that are not finite.
void write_shortest_float(std::string& out, float value);
std::string shortest_float_text(float value);

}  // namespace tarnwick::retrieval
