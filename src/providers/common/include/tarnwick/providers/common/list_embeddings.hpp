// The embedding services that speak the common list shape: a JSON body POSTed
// to "{base_url}/embeddings", answered with
//   {"data": [{"embedding": [0.25, ...], "index": 0, ...}, ...], ...};
// the request, the reading of the reply and the checks that tie its rows to
// the texts that were sent.
//
// A vector store keeps the i-th vector with the i-th text, so a reply that
// lists its rows out of order, repeats one, or has one too few must never
// come back as a list that merely looks aligned: rows are put in the order
// their "index" members give, and every mismatch is an error.
//
// Pure functions (post_embeddings sends through the caller's transport);
// any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::providers::common {

// The numbers of a JSON array, each narrowed to the nearest 32-bit float
// (core::embedding_value, whose failure names `service`); other members are
// skipped.
core::Embedding embedding_row(const core::Json& array, std::string_view service);

// The rows of `reply`: each element's "embedding" array, its numbers narrowed
// to the nearest 32-bit float and anything else in it skipped. When the
// elements carry "index" members, row k of the result is the element whose
// index is k; when none does, the rows keep the order of "data". Other
// members are ignored. Throws core::Error (Provider), the text led by
// `service`:
//   "{service}: missing `data`"       reply not an object with a "data" array
//   "{service}: missing `embedding`"  an element not an object with an "embedding" array
//   "{service}: missing `index`"      an element without one while others have one
//   "{service}: invalid `index` {v}"  not an integer from 0 to the number of rows - 1
//   "{service}: `index` {i} given twice"
//   "{service}: value {v} is beyond the range of a 32-bit float" (embedding_row)
std::vector<core::Embedding> read_embedding_rows(const core::Json& reply, std::string_view service);

// Throws core::Error (Provider) "{service}: {rows} rows for {texts} texts"
// unless the counts agree.
void check_row_count(std::size_t rows, std::size_t texts, std::string_view service);

// The one row of a reply to a single text. Throws core::Error (Provider)
// "embed_query: empty result" when there is none, and as check_row_count
// when there are more.
core::Embedding only_row(std::vector<core::Embedding> rows, std::string_view service);

// POSTs `body` to `base_url` (its trailing slashes dropped) + "/embeddings"
// with the bearer `api_key` and "Accept: application/json", and returns the
// rows of the reply (read_embedding_rows). Failures as ProviderTransport maps
// them, a status failure led by "{service} ".
std::vector<core::Embedding> post_embeddings(const ProviderTransport& transport, std::string_view base_url,
                                             std::string_view api_key, const core::Json& body,
                                             std::string_view service);

}  // namespace tarnwick::providers::common
