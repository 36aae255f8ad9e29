#include "tarnwick/graph/json_state.hpp"

#include <fmt/format.h>

#include "tarnwick/graph/error.hpp"

namespace tarnwick::graph {

Json json_state_reducer(Json state, const Json& update) {
  if (!state.is_object() || !update.is_object()) return state;
  for (const auto& [key, value] : update.items()) {
    auto existing = state.find(key);
    if (existing != state.end() && existing->is_array() && value.is_array()) {
      auto& target = existing->get_ref<Json::array_t&>();
      const auto& items = value.get_ref<const Json::array_t&>();
      target.insert(target.end(), items.begin(), items.end());
    } else {
      state[key] = value;
    }
  }
  return state;
}

StateBytes encode_state(const Json& state) {
  try {
    return Json::to_msgpack(state);
  } catch (const std::exception& error) {
    throw GraphError::state_encode(error.what());
  }
}

namespace {

constexpr std::size_t kMaxStateDepth = 1024;

// Builds the DOM like the library's own parser, but stops at the first
// container past the depth limit (before the reader recurses into it) and
// refuses MessagePack values that have no JSON counterpart.
class BoundedStateReader : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit BoundedStateReader(Json& result) : Base(result, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t elements) {
    if (!enter()) return false;
    return Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    if (!enter()) return false;
    return Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool binary(Json::binary_t& /*value*/) {
    failure_ = "binary values have no JSON form";
    return false;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& error) {
    failure_ = error.what();
    return false;
  }

  const std::string& failure() const { return failure_; }

 private:
  bool enter() {
    if (++depth_ > kMaxStateDepth) {
      failure_ = fmt::format("nesting deeper than {} levels", kMaxStateDepth);
      return false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  std::string failure_;
};

}  // namespace

Json decode_state(const StateBytes& bytes) {
  Json result;
  BoundedStateReader reader(result);
  const bool accepted =
      Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::detail::input_format_t::msgpack, /*strict=*/true);
  if (!accepted) {
    throw GraphError::state_decode(reader.failure().empty() ? "invalid MessagePack" : reader.failure());
  }
  return result;
}

}  // namespace tarnwick::graph
