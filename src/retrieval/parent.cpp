/*
 * Indexes documents as small embedded children that carry their parent's id, and answers a query
 * by searching the children and returning whole parents. Indexing settles the parent ids, puts the
 * parents in the parent store, then makes children from a splitter or from given texts, embeds
 * them and adds them to the vector store. Retrieval goes the other way, from child hits through
 * the id in their metadata to the parent store. Both retrievers run these steps through shared
 * functions over ParentLinks. The in-memory document store at the end guards its map with one
 * mutex.
 */
#include "tarnwick/retrieval/parent.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/splitters/child_splitter.hpp"
#include "tarnwick/retrieval/remote_wire.hpp"

namespace tarnwick::retrieval {

namespace {

// The parent's own id (even an empty one), else a new UUID written into it
// so that the splitter sees the same id as the stores.
std::string fix_parent_id(core::Document& parent) {
  if (!parent.id) parent.id = random_uuid_v4();
  return *parent.id;
}

// Numbers the small texts of one call per parent id, so that two parents of
// one id in the same call do not write over each other's children.
class ChildIds {
 public:
  // The count starts at 0 and runs on across parents of one id: two parents "a" with two children
  // and one child give a#0, a#1 and a#2. A fresh ChildIds per call restarts the numbers, so
  // indexing a parent again reuses its child ids and replaces those children.
  std::string next(const std::string& parent_id) { return fmt::format("{}#{}", parent_id, counts_[parent_id]++); }

 private:
  std::unordered_map<std::string, std::size_t> counts_;
};

core::Document linked_child(core::Document child, const std::string& parent_id, ChildIds& ids) {
  // Assigning, not just inserting, makes this link win over a value the child already carries
  // under the same key; retrieve_parents relies on it to get back to the parent.
  child.metadata.insert_or_assign(kParentIdKey, core::BoxedJson(core::Json(parent_id)));
  child.id = ids.next(parent_id);
  child.score.reset();
  return child;
}

std::vector<std::string> contents_of(const std::vector<core::Document>& children) {
  std::vector<std::string> texts;
  texts.reserve(children.size());
  for (const core::Document& child : children) texts.push_back(child.content);
  return texts;
}

std::vector<core::Embedding> embed_in_chunks(const ParentLinks& links, std::vector<std::string> texts) {
  return links.chunked.embed(links.embeddings, std::move(texts), links.chunked.chunk_size, links.chunked.concurrency);
}

// Embeds the children and adds them, replacing whatever children earlier
// indexing left under their ids; deleting first also serves stores that
// would keep a second copy under one id. `mismatch(vectors, children)` is
// the text of a wrong count of vectors, found before the store is touched.
template <class Mismatch>
void embed_and_add(const ParentLinks& links, std::vector<core::Document> children, Mismatch mismatch) {
  if (children.empty()) return;
  // The texts are copied out because the children themselves are still needed, whole, for the add
  // below.
  std::vector<core::Embedding> vectors = embed_in_chunks(links, contents_of(children));
  if (vectors.size() != children.size()) throw core::Error::other(mismatch(vectors.size(), children.size()));
  std::vector<std::string> ids;
  ids.reserve(children.size());
  // Dereferencing is sound because linked_child gave every child an id.
  for (const core::Document& child : children) ids.push_back(*child.id);
  links.vector_store->remove(ids);
  links.vector_store->add(std::move(children), std::move(vectors));
}

// Fixes every parent's id and stores them all in one put.
template <class ParentOf, class Items>
std::vector<std::string> store_parents(const ParentLinks& links, Items& items, ParentOf parent_of) {
  // The result runs parallel to `items`: ids[i] belongs to items[i], and both indexing methods
  // rely on that when they link children. `parent_of` picks the document out of an item.
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, core::Document>> batch;
  ids.reserve(items.size());
  batch.reserve(items.size());
  for (auto& item : items) {
    core::Document& parent = parent_of(item);
    ids.push_back(fix_parent_id(parent));
    // The parent is copied, not moved, since index_documents still has to split it after the put.
    batch.emplace_back(ids.back(), parent);
  }
  links.parent_store->put(std::move(batch));
  return ids;
}

// Returns at most k parents, ordered by their best-placed child. There can be fewer, when the hits
// share parents or the parent store no longer has one.
std::vector<core::Document> retrieve_parents(const ParentLinks& links, std::string_view query, std::size_t k) {
  if (k == 0) return {};
  // At least 1, as the overflow check below divides by it.
  const std::size_t factor = static_cast<std::size_t>(std::max<std::uint64_t>(links.child_k_factor, 1));
  // Saturates rather than wrapping for a huge k.
  const std::size_t wanted = k > std::numeric_limits<std::size_t>::max() / factor
                                 ? std::numeric_limits<std::size_t>::max()
                                 : k * factor;
  // Several hits may belong to one parent, so more children than k are fetched, and never fewer
  // than 16: with a factor of 4, k = 3 asks for 16 and k = 10 for 40.
  const std::size_t fetch = std::max<std::size_t>(wanted, 16);
  const core::Embedding vector = links.embeddings->embed_query(query);
  // The filter is applied to the metadata of the children, which are what the vector store holds,
  // not to that of the parents.
  const std::vector<core::Document> hits =
      links.vector_store->similarity_search(vector, fetch, links.filter ? &*links.filter : nullptr);
  std::vector<std::string> parent_ids;
  std::unordered_set<std::string> taken;
  for (const core::Document& hit : hits) {
    const auto link = hit.metadata.find(kParentIdKey);
    // A hit with no link, or one that is not a string, is passed over; get_ref would throw on
    // another type.
    if (link == hit.metadata.end() || !link->second->is_string()) continue;
    const std::string& parent_id = link->second->get_ref<const std::string&>();
    // Only a parent's first hit counts. Hits of parents a, b, a, c with k = 3 give a, b, c.
    if (!taken.insert(parent_id).second) continue;
    parent_ids.push_back(parent_id);
    if (parent_ids.size() == k) break;
  }
  if (parent_ids.empty()) return {};
  std::vector<core::Document> parents;
  // Ids the parent store does not know come back empty and are dropped; no further hits are looked
  // up to fill their places.
  for (std::optional<core::Document>& parent : links.parent_store->get(parent_ids)) {
    if (parent) parents.push_back(std::move(*parent));
  }
  return parents;
}

}  // namespace

ParentDocumentRetriever::ParentDocumentRetriever(std::shared_ptr<const splitters::ChildSplitter> child_splitter,
                                                 ParentLinks links)
    : child_splitter_(std::move(child_splitter)), links_(std::move(links)) {
  links_.child_k_factor = std::max<std::uint64_t>(links_.child_k_factor, 1);
}

// Parents are stored before their children are embedded and added, so a search cannot meet a new
// child whose parent has yet to be put. The returned ids follow the order of the parents given.
std::vector<std::string> ParentDocumentRetriever::index_documents(std::vector<core::Document> parents) {
  if (parents.empty()) return {};
  std::vector<std::string> ids = store_parents(links_, parents, [](core::Document& parent) -> core::Document& {
    return parent;
  });
  std::vector<core::Document> children;
  ChildIds child_ids;
  for (std::size_t index = 0; index < parents.size(); ++index) {
    for (core::Document& child : child_splitter_->split_documents(parents[index])) {
      children.push_back(linked_child(std::move(child), ids[index], child_ids));
    }
  }
  embed_and_add(links_, std::move(children), [](std::size_t vectors, std::size_t texts) {
    return fmt::format("embed_documents returned {} embeddings for {} children", vectors, texts);
  });
  return ids;
}

std::vector<core::Document> ParentDocumentRetriever::do_retrieve(std::string_view query, std::size_t k) {
  return retrieve_parents(links_, query, k);
}

MultiVectorRetriever::MultiVectorRetriever(ParentLinks links) : links_(std::move(links)) {
  links_.child_k_factor = std::max<std::uint64_t>(links_.child_k_factor, 1);
}

// Like index_documents, but the children are the texts supplied with each item instead of pieces
// of the parent. An item whose texts are all blank still has its parent stored and its id
// returned.
std::vector<std::string> MultiVectorRetriever::index(std::vector<Item> items) {
  if (items.empty()) return {};
  std::vector<std::string> ids = store_parents(links_, items, [](Item& item) -> core::Document& {
    return item.parent;
  });
  std::vector<core::Document> children;
  ChildIds child_ids;
  for (std::size_t index = 0; index < items.size(); ++index) {
    for (std::string& perspective : items[index].perspectives) {
      // Skipped before linked_child runs, so a blank text uses up no child number.
      if (splitters::is_blank(perspective)) continue;
      core::Document child;
      child.content = std::move(perspective);
      children.push_back(linked_child(std::move(child), ids[index], child_ids));
    }
  }
  embed_and_add(links_, std::move(children), [](std::size_t vectors, std::size_t texts) {
    // The expected count comes first in this message, hence the arguments in the reverse of the
    // parameter order.
    return fmt::format("MultiVectorRetriever: expected {} embeddings, got {}", texts, vectors);
  });
  return ids;
}

std::vector<core::Document> MultiVectorRetriever::do_retrieve(std::string_view query, std::size_t k) {
  return retrieve_parents(links_, query, k);
}

void DocStore::put(std::vector<std::pair<std::string, core::Document>> entries) {
  core::contract_call([&] { do_put(std::move(entries)); });
}

std::vector<std::optional<core::Document>> DocStore::get(std::span<const std::string> ids) {
  return core::contract_call([&] { return do_get(ids); });
}

std::size_t MemoryDocStore::len() const {
  const std::lock_guard lock(mutex_);
  return documents_.size();
}

// Copies everything under the lock, so the caller holds a snapshot that later puts do not change.
std::vector<std::pair<std::string, core::Document>> MemoryDocStore::entries() const {
  const std::lock_guard lock(mutex_);
  return {documents_.begin(), documents_.end()};
}

void MemoryDocStore::do_put(std::vector<std::pair<std::string, core::Document>> entries) {
  // One lock covers the whole batch, so readers see all of its entries or none. Where an id occurs
  // twice, the later entry stays.
  const std::lock_guard lock(mutex_);
  for (auto& [id, document] : entries) documents_.insert_or_assign(std::move(id), std::move(document));
}

// Gives one slot per requested id, in the order asked and with repeats answered again; an unknown
// id yields nullopt. Found documents are copied, so the store keeps its own.
std::vector<std::optional<core::Document>> MemoryDocStore::do_get(std::span<const std::string> ids) {
  std::vector<std::optional<core::Document>> found;
  found.reserve(ids.size());
  const std::lock_guard lock(mutex_);
  for (const std::string& id : ids) {
    const auto stored = documents_.find(id);
    found.push_back(stored == documents_.end() ? std::nullopt : std::optional<core::Document>(stored->second));
  }
  return found;
}

}  // namespace tarnwick::retrieval
