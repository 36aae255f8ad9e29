// Probes of the dicts bindings build (binding/dict.hpp): `many_keys_dict`,
// a dict of many distinct keys, each a text fixed at build time as the keys
// of every binding are, for the key table's growth and its use after fork.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "binding/bind.hpp"
#include "binding/dict.hpp"
#include "registrations.hpp"

namespace tarnwick::testing {

namespace {

constexpr std::size_t kKeyCount = 320;
using KeyText = std::array<char, 5>;  // "k" and three digits

constexpr std::array<KeyText, kKeyCount> key_texts() {
  std::array<KeyText, kKeyCount> texts{};
  for (std::size_t index = 0; index < kKeyCount; ++index) {
    texts[index] = {'k', static_cast<char>('0' + index / 100), static_cast<char>('0' + index / 10 % 10),
                    static_cast<char>('0' + index % 10), '\0'};
  }
  return texts;
}
constexpr std::array<KeyText, kKeyCount> kKeyTexts = key_texts();

template <std::size_t... Index>
py::Object keys_dict(std::size_t count, std::index_sequence<Index...>) {
  py::DictBuilder dict;
  ((Index < count ? (void)dict.put(kKeyTexts[Index].data(), static_cast<std::int64_t>(Index)) : (void)0), ...);
  return dict.release();
}

// many_keys_dict(count): {"k000": 0, "k001": 1, ...}, the first `count` (at most 320) keys.
py::Object many_keys_dict(std::uint32_t count) { return keys_dict(count, std::make_index_sequence<kKeyCount>()); }

constexpr py::FunctionEntry kFunctions[] = {
    py::function<&many_keys_dict>("many_keys_dict",
                                  "many_keys_dict(count)\n--\n\nA dict of the first `count` of 320 keys."),
};

}  // namespace

bool register_dict_probes(PyObject* module) {
  for (const py::FunctionEntry& entry : kFunctions) {
    if (!py::add_function(module, entry)) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
