/*
 * Builds child documents from the chunks of one parent. A plain text splitter goes through
 * children_of_chunks, which numbers the chunks for make_child; a header-aware one keeps a
 * breadcrumb current with enter_header and passes it to make_child itself.
 */
#include "tarnwick/splitters/child_splitter.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::splitters {

void enter_header(Breadcrumb& breadcrumb, std::uint8_t level, std::string title) {
  // With levels 1, 2 and 3 held, a new level 2 removes 2 and 3, leaving 1, 2: the append keeps
  // levels strictly increasing.
  std::erase_if(breadcrumb, [&](const auto& entry) { return entry.first >= level; });
  breadcrumb.emplace_back(level, std::move(title));
}

bool is_blank(std::string_view chunk) noexcept { return text::trim(chunk).empty(); }

core::Document make_child(const core::Document& parent, std::string content, std::size_t index,
                          const Breadcrumb& breadcrumb) {
  core::Document child;
  child.content = std::move(content);
  child.metadata = parent.metadata;
  child.metadata["chunk_index"] = core::Json(static_cast<std::uint64_t>(index));
  for (const auto& [level, title] : breadcrumb) {
    child.metadata["h" + std::to_string(level)] = core::Json(title);
  }
  if (parent.id) {
    child.id = *parent.id + "#" + std::to_string(index);
    child.metadata["source_id"] = core::Json(*parent.id);
  }
  return child;
}

std::vector<core::Document> children_of_chunks(const core::Document& parent, std::vector<std::string> chunks) {
  std::vector<core::Document> children;
  children.reserve(chunks.size());
  // The size is read before the push, so numbering starts at 0.
  for (std::string& chunk : chunks) children.push_back(make_child(parent, std::move(chunk), children.size()));
  return children;
}

}  // namespace tarnwick::splitters
