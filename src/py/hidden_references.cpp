#include "hidden_references.hpp"

#include <unordered_map>
#include <utility>

namespace tarnwick::py {

namespace {

// Who else holds a native: for each native handed to a Python object built
// over its owner, the holder that object made. Read and changed only under
// the interpreter lock.
struct Claim {
  std::uint64_t id;
  std::weak_ptr<const void> holder;
  const void* holder_address;
};

std::unordered_multimap<const void*, Claim>& claims() {
  static auto* table = new std::unordered_multimap<const void*, Claim>();  // never destroyed: used at exit
  return *table;
}

std::uint64_t next_claim_id = 0;

// Every owner of the native at `address` is accounted for: one (the holder
// before it on a path, or the Python object itself) plus the registered
// holders that are accounted for in turn. Natives form no cycles, so the
// recursion ends; a native with an owner nobody registered is not.
bool owners_accounted_for(const std::weak_ptr<const void>& native, const void* address) {
  const long owners = native.use_count();
  if (owners == 0) return false;
  long accounted = 1;
  auto [begin, end] = claims().equal_range(address);
  for (auto claim = begin; claim != end; ++claim) {
    if (owners_accounted_for(claim->second.holder, claim->second.holder_address)) ++accounted;
  }
  return owners == accounted;
}

}  // namespace

HiddenReferences HiddenReferences::at(const std::shared_ptr<const void>& holder, PyRef* slot) {
  HiddenReferences references;
  references.entries_.push_back(Entry{{Holder{holder, holder.get()}}, slot});
  return references;
}

HiddenReferences HiddenReferences::behind(const std::shared_ptr<const void>& outer) const {
  HiddenReferences references;
  for (const Entry& entry : entries_) {
    Entry moved{{Holder{outer, outer.get()}}, entry.slot};
    moved.path.insert(moved.path.end(), entry.path.begin(), entry.path.end());
    references.entries_.push_back(std::move(moved));
  }
  return references;
}

void HiddenReferences::add(const HiddenReferences& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

// Each holder keeps the next for its whole life, so a path whose every
// holder has only accounted owners is reached from the Python object and
// from Python objects the collector sees holding it. A holder that is gone
// cannot be on a live path; its slot is never touched.
bool HiddenReferences::accounted_for(const Entry& entry) {
  for (const Holder& holder : entry.path) {
    if (!owners_accounted_for(holder.owner, holder.address)) return false;
  }
  return true;
}

int HiddenReferences::traverse(visitproc visit, void* arg) const {
  for (const Entry& entry : entries_) {
    if (!accounted_for(entry)) continue;
    if (int result = entry.slot->visit(visit, arg)) return result;
  }
  return 0;
}

void HiddenReferences::clear() {
  for (const Entry& entry : entries_) {
    if (accounted_for(entry)) PyRef dropped = std::move(*entry.slot);
  }
  entries_.clear();
}

// ---- SourceObjects -------------------------------------------------------------

SourceObjects& SourceObjects::operator=(SourceObjects&& other) noexcept {
  if (this != &other) {
    unregister();
    objects_ = std::move(other.objects_);
    natives_ = std::move(other.natives_);
    claims_ = std::move(other.claims_);
  }
  return *this;
}

SourceObjects::~SourceObjects() { unregister(); }

void SourceObjects::add(PyRef object, std::shared_ptr<const void> native) {
  objects_.push_back(std::move(object));
  natives_.push_back(std::move(native));
}

void SourceObjects::bind(const std::shared_ptr<const void>& holder) {
  for (const auto& native : natives_) {
    const std::uint64_t id = ++next_claim_id;
    claims().emplace(native.get(), Claim{id, holder, holder.get()});
    claims_.emplace_back(native.get(), id);
  }
  natives_.clear();  // the holder keeps them; a copy here would be an owner nobody accounts for
}

void SourceObjects::merge(SourceObjects&& other) {
  for (auto& object : other.objects_) objects_.push_back(std::move(object));
  for (auto& native : other.natives_) natives_.push_back(std::move(native));
  claims_.insert(claims_.end(), other.claims_.begin(), other.claims_.end());
  other.objects_.clear();
  other.natives_.clear();
  other.claims_.clear();
}

int SourceObjects::traverse(visitproc visit, void* arg) const {
  for (const PyRef& object : objects_) {
    if (int result = object.visit(visit, arg)) return result;
  }
  return 0;
}

void SourceObjects::clear() {
  unregister();
  natives_.clear();
  std::vector<PyRef> dropped = std::move(objects_);
  objects_.clear();
}

void SourceObjects::unregister() noexcept {
  for (const auto& [address, id] : claims_) {
    auto [begin, end] = claims().equal_range(address);
    for (auto claim = begin; claim != end; ++claim) {
      if (claim->second.id == id) {
        claims().erase(claim);
        break;
      }
    }
  }
  claims_.clear();
}

}  // namespace tarnwick::py
