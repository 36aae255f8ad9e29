// Reading the content a pickle of an in-process index carries, from
// arbitrary bytes, and using what it restores: no crash, leak or hang; the
// readers and restores fail only as content that does not read fails (what
// the Python binding raises as ValueError), and what they accept answers
// searches, takes adds and deletes, and saves what reads back the same.
//
// The first byte chooses the format: 0 MemoryVectorStore (records, packed
// vectors), 1 HnswVectorStore (record, packed vectors, graph), 2 a list of
// documents (Bm25Index), 3 keyed documents (MemoryDocStore). The rest is its
// parts, cut at each byte 0x1E.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/retrieval/bm25.hpp"
#include "tarnwick/retrieval/saved_records.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"
#include "tarnwick/stores/memory/memory_store.hpp"

namespace {

using tarnwick::stores::hnsw::HnswVectorStore;
using tarnwick::stores::memory::MemoryVectorStore;

void require(bool holds) {
  if (!holds) std::abort();
}

std::vector<std::string> parts_of(std::string_view rest) {
  std::vector<std::string> parts;
  for (std::size_t cut = rest.find('\x1e'); parts.size() < 2 && cut != std::string_view::npos;
       cut = rest.find('\x1e')) {
    parts.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  parts.emplace_back(rest);
  parts.resize(3);
  return parts;
}

// A new store, of the parameters the reads below use.
template <class Store>
Store made() {
  if constexpr (std::is_same_v<Store, HnswVectorStore>) {
    return Store(8, 16);
  } else {
    return Store();
  }
}

// Searches, an add, a delete, and a save read back into a new store.
template <class Store>
void use(Store& store) {
  const std::vector<float> query = {0.5F, -1.0F, 2.0F};
  const tarnwick::retrieval::MetadataFilter filter = {{"k", tarnwick::core::Json(1)}};
  store.similarity_search(query, 3);
  store.similarity_search(query, 3, &filter);
  tarnwick::core::Document added;
  added.id = "added";
  store.add({added}, {{1.0F, 2.0F, 3.0F}});
  const std::vector<std::string> gone = {"added", "a", ""};
  store.remove(gone);
  store.similarity_search(query, 3);
  Store again = made<Store>();
  again.restore(Store::saved_of(Store::content_of(store.save())));
  require(again.len() == store.len());
}

// Runs `reading`; false when it fails as content that does not read fails.
template <class Reading>
bool reads(Reading&& reading) {
  try {
    reading();
    return true;
  } catch (const tarnwick::core::Error& error) {
    require(error.kind() == tarnwick::core::ErrorKind::kInvalidInput ||
            error.kind() == tarnwick::core::ErrorKind::kSerialization);
  } catch (const tarnwick::core::JsonError&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const std::invalid_argument&) {
  }
  return false;
}

void read(std::uint8_t format, const std::vector<std::string>& parts) {
  switch (format % 4) {
    case 0: {
      MemoryVectorStore store;
      if (reads([&] { store.restore(MemoryVectorStore::saved_of({parts[0], parts[1], parts[2].size()})); })) {
        use(store);
      }
      break;
    }
    case 1: {
      HnswVectorStore store(8, 16);
      if (reads([&] { store.restore(HnswVectorStore::saved_of({parts[0], parts[1], parts[2]})); })) use(store);
      break;
    }
    case 2: {
      std::vector<tarnwick::core::Document> documents;
      if (!reads([&] { documents = tarnwick::retrieval::documents_of_text(parts[0]); })) break;
      require(tarnwick::retrieval::documents_of_text(tarnwick::retrieval::documents_text(documents)).size() ==
              documents.size());
      tarnwick::retrieval::Bm25Index index;
      index.add(documents);
      index.search("tea cake", 4);
      break;
    }
    default: {
      std::vector<std::pair<std::string, tarnwick::core::Document>> entries;
      if (!reads([&] { entries = tarnwick::retrieval::keyed_documents_of_text(parts[0]); })) break;
      require(tarnwick::retrieval::keyed_documents_of_text(tarnwick::retrieval::keyed_documents_text(entries)).size() ==
              entries.size());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  read(data[0], parts_of({reinterpret_cast<const char*>(data) + 1, size - 1}));
  return 0;
}
