#include "binding/json_msgpack.hpp"

#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/json.hpp"
#include "binding/nesting.hpp"
#include "binding/object.hpp"
#include "tarnwick/core/msgpack_form.hpp"

namespace tarnwick::py {

namespace {

// Builds the objects as the reader hands over the parts; a dict's keys in
// ascending byte order, as json_to_py makes the dict of a JSON object
// (core::AscendingKeys).
class ObjectBuilder final : public core::MsgpackJsonHandler {
 public:
  Object take() { return std::move(root_); }

  void null() override { put(Object::borrow(Py_None)); }
  void boolean(bool value) override { put(Object::borrow(value ? Py_True : Py_False)); }
  void unsigned_integer(std::uint64_t value) override { put(checked_object(PyLong_FromUnsignedLongLong(value))); }
  void negative_integer(std::int64_t value) override { put(checked_object(PyLong_FromLongLong(value))); }
  void floating(double value) override { put(checked_object(PyFloat_FromDouble(value))); }
  void string(std::string_view text) override { put(checked_object(short_text_to_py(text))); }
  void key(std::string_view text) override {
    Frame& frame = frames_.back();
    frame.key = checked_object(key_text_to_py(text));
    frame.key_text = text;
  }
  // Nothing is allocated ahead for the announced size: the data may not
  // hold it.
  void begin_array(std::uint32_t) override { open(checked_object(PyList_New(0)), false); }
  void end_array() override { place(close()); }
  void begin_map(std::uint32_t) override { open(checked_object(PyDict_New()), true); }
  void end_map() override {
    const bool ascending = frames_.back().keys.ascending();
    Object dict = close();
    place(ascending ? std::move(dict) : sorted(dict));
  }

 private:
  struct Frame {
    Object container;
    bool is_map = false;
    Object key;                 // the key of the member being read
    std::string_view key_text;  // its bytes
    core::AscendingKeys keys;
  };

  void open(Object container, bool is_map) {
    claim_key();
    guards_.emplace_back(kFromJson);
    frames_.push_back(Frame{std::move(container), is_map, {}, {}, {}});
  }

  Object close() {
    Object container = std::move(frames_.back().container);
    frames_.pop_back();
    guards_.pop_back();
    return container;
  }

  // The key of the map member about to be read, refused when the map holds
  // it already: as soon as its value begins, as json_from_msgpack refuses.
  void claim_key() {
    if (frames_.empty() || !frames_.back().is_map) return;
    Frame& frame = frames_.back();
    if (!frame.keys.may_repeat(frame.key_text)) return;
    const int holds = PyDict_Contains(frame.container.get(), frame.key.get());
    if (holds < 0) throw PythonErrorSet{};
    if (holds == 1) throw core::duplicate_key(frame.key_text);
  }

  // A scalar, put in its place.
  void put(Object value) {
    claim_key();
    place(std::move(value));
  }

  // A finished value (a container's key was claimed at its begin).
  void place(Object value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& frame = frames_.back();
    if (!frame.is_map) {
      if (PyList_Append(frame.container.get(), value.get()) != 0) throw PythonErrorSet{};
      return;
    }
    if (PyDict_SetItem(frame.container.get(), frame.key.get(), value.get()) != 0) throw PythonErrorSet{};
  }

  // The dict with its keys in ascending order: str objects compare by code
  // point, which is the byte order of their UTF-8.
  static Object sorted(const Object& dict) {
    const Object keys = checked_object(PyDict_Keys(dict.get()));
    if (PyList_Sort(keys.get()) != 0) throw PythonErrorSet{};
    Object result = checked_object(PyDict_New());
    const Py_ssize_t size = PyList_Size(keys.get());
    for (Py_ssize_t index = 0; index < size; ++index) {
      PyObject* key = PyList_GetItem(keys.get(), index);
      if (PyDict_SetItem(result.get(), key, PyDict_GetItem(dict.get(), key)) != 0) throw PythonErrorSet{};
    }
    return result;
  }

  Object root_;
  std::vector<Frame> frames_;
  // One level of nesting per open container; a deque, for guards do not move.
  std::deque<NestingGuard> guards_;
};

}  // namespace

PyObject* msgpack_json_to_py(std::span<const std::uint8_t> bytes) {
  ObjectBuilder builder;
  core::read_msgpack_json(bytes, builder);
  return builder.take().release();
}

}  // namespace tarnwick::py
