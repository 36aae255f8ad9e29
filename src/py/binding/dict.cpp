#include "binding/dict.hpp"

namespace tarnwick::py {

void dict_internal::set_object(PyObject* dict, const char* key, PyObject* value) {
  if (PyDict_SetItemString(dict, key, value) != 0) throw PythonErrorSet{};
}

Object dict_of(std::initializer_list<DictItem> items) {
  DictBuilder dict;
  for (const DictItem& item : items) dict_internal::set_object(dict.get(), item.key, item.value.get());
  return dict.release();
}

}  // namespace tarnwick::py
