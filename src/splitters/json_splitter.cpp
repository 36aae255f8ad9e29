#include "tarnwick/splitters/json_splitter.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "tarnwick/core/json.hpp"

namespace tarnwick::splitters {

namespace {

using core::Json;

constexpr std::size_t kSmallestChunkSize = 64;

// The size of a value's compact form, added up from its parts: brackets,
// commas, quoted keys and colons around the sizes of the members, so that
// packing measures a group without writing it out again.
std::size_t json_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      std::string key;
      for (const auto& [name, member] : value.items()) {
        key.clear();
        core::write_json_string(key, name);
        size += key.size() + 1 + json_size(member);
      }
      return size;
    }
    case Json::value_t::array: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const Json& item : value) size += json_size(item);
      return size;
    }
    default: {
      std::string scratch;
      scratch.reserve(128);
      core::write_json(scratch, value);
      return scratch.size();
    }
  }
}

// The size of the member `name: value` inside an object: quoted key, colon, value.
std::size_t member_size(const std::string& name, const Json& value) {
  std::string key;
  core::write_json_string(key, name);
  return key.size() + 1 + json_size(value);
}

std::string member_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

class ChunkWriter {
 public:
  ChunkWriter(std::size_t max_chunk_size, std::vector<std::string>& chunks)
      : max_(max_chunk_size), chunks_(chunks) {}

  void split_value(const std::string& path, const Json& value) {
    if (json_size(value) <= max_ || !(value.is_object() || value.is_array())) {
      emit_wrapped(path, value);
    } else if (value.is_object()) {
      split_object(path, value);
    } else {
      split_array(path, value);
    }
  }

 private:
  static std::string wrapping_key(const std::string& path) { return path.empty() ? "_root" : path; }

  void emit_wrapped(const std::string& path, Json value) {
    Json members = Json::object();
    members[wrapping_key(path)] = std::move(value);
    emit(path, members);
  }

  // One chunk: "_path", then the members (one named "_path" replaces it).
  void emit(const std::string& path, const Json& members) {
    if (members.empty()) return;
    Json chunk = Json::object();
    chunk["_path"] = path;
    for (const auto& [name, member] : members.items()) chunk[name] = member;
    chunks_.push_back(core::to_json_text(chunk));
  }

  // Small members packed greedily in key order; a member too large for any
  // group closes the group before it and is split on its own.
  void split_object(const std::string& path, const Json& object) {
    Json group = Json::object();
    std::size_t group_members = 0;  // the summed member sizes of the group
    for (const auto& [name, member] : object.items()) {
      const std::size_t size = member_size(name, member);
      if (2 + size > max_) {
        emit(path, group);
        group = Json::object();
        group_members = 0;
        split_value(member_path(path, name), member);
        continue;
      }
      const std::size_t with_member = 2 + group_members + size + group.size();  // commas: one per old member
      if (with_member > max_ && !group.empty()) {
        emit(path, group);
        group = Json::object();
        group_members = 0;
      }
      group[name] = member;
      group_members += size;
    }
    emit(path, group);
  }

  // Small items packed in order into arrays under the array's own path; an
  // item too large alone closes the group and is split under "path[i]".
  void split_array(const std::string& path, const Json& array) {
    Json group = Json::array();
    std::size_t group_items = 0;
    const auto flush = [&] {
      if (group.empty()) return;
      emit_wrapped(path, std::exchange(group, Json::array()));
      group_items = 0;
    };
    for (std::size_t index = 0; index < array.size(); ++index) {
      const Json& item = array[index];
      const std::size_t size = json_size(item);
      if (size > max_) {
        flush();
        split_value(path + "[" + std::to_string(index) + "]", item);
        continue;
      }
      if (2 + group_items + size + group.size() > max_ && !group.empty()) flush();
      group.push_back(item);
      group_items += size;
    }
    flush();
  }

  std::size_t max_;
  std::vector<std::string>& chunks_;
};

}  // namespace

JsonSplitter::JsonSplitter(std::uint64_t max_chunk_size)
    : max_chunk_size_(static_cast<std::size_t>(std::max<std::uint64_t>(max_chunk_size, kSmallestChunkSize))) {}

std::vector<std::string> JsonSplitter::split_text(std::string_view text) const {
  Json root;
  try {
    root = core::parse_json(text);
  } catch (const core::JsonError&) {
    // Not JSON (or nested too deep): the text is its own chunk.
    return {std::string(text)};
  }
  std::vector<std::string> chunks;
  ChunkWriter(max_chunk_size_, chunks).split_value("", root);
  return chunks;
}

}  // namespace tarnwick::splitters
