/*
 * Turns a bound class's description, a list of entries, into a live Python type object. The
 * constructor sorts the entries once into slot, method, getter and role tables; create() later
 * builds the type from those tables, and the type keeps pointers into them, so a definition must
 * outlive its type. type_or_error() returns the finished type or tries to create it, and
 * add_class() puts the result in a module. Each created type is also recorded in a map that
 * ClassDef::of() reads to get from a type back to its definition. Malformed definitions throw
 * Panic, while failures in the interpreter come back as null or false with a Python exception set.
 */
#include "binding/class_def.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "binding/text_signature.hpp"
#include "binding/errors.hpp"
#include "binding/attach.hpp"
#include "binding/pickling.hpp"

namespace tarnwick::py {

namespace {

const char* reduce_doc(Pickling pickling, bool notes_credentials) {
  switch (pickling) {
    case Pickling::kWithContent:
      return kReduceWithContentDoc;
    case Pickling::kRefused:
      return kReduceRefusedDoc;
    default:
      return notes_credentials ? kReduceAsMadeWithCredentialsDoc : kReduceAsMadeDoc;
  }
}

constexpr const char kNoErrorSet[] = "attempted to fetch exception but none was set";

// The __new__ of every class without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  // The name is a new reference and utf8 points into it, so it is released only after the message
  // has been formatted.
  PyObject* name = PyType_GetName(type);
  const char* utf8 = name != nullptr ? PyUnicode_AsUTF8AndSize(name, nullptr) : nullptr;
  // A failed name lookup must not linger: the caller should see only the TypeError set below.
  PyErr_Clear();
  const std::string message = fmt::format("No constructor defined for {}", utf8 != nullptr ? utf8 : "<unknown>");
  Py_XDECREF(name);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

// Every created type's definition, for the roles' lookup by an object's type.
// Written and read only with the interpreter lock held.
std::unordered_map<const PyTypeObject*, const ClassDef*>& definitions_by_type() {
  // Built at the first lookup or creation. Entries are never erased, so a recorded type keeps its
  // definition for the life of the process.
  static std::unordered_map<const PyTypeObject*, const ClassDef*> definitions;
  return definitions;
}

// A null return without an exception set is itself an error to the interpreter, so a failure that
// left none gets this one.
void set_system_error_if_none() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoErrorSet);
}

}  // namespace

ClassDef::ClassDef(const void* owner, const char* module, const char* name, std::string_view doc,
                   std::size_t basic_size, destructor dealloc, traverseproc traverse, inquiry clear,
                   std::span<const Entry> entries, std::size_t recipe_offset)
    : module_(module),
      name_(name),
      doc_(doc),
      basic_size_(basic_size),
      dealloc_(dealloc),
      traverse_(traverse),
      clear_(clear),
      entries_(entries.begin(), entries.end()),
      recipe_offset_(recipe_offset) {
  // create() looks at traverse_ alone to decide on collector support and then installs both
  // functions, so they must come as a pair.
  if ((traverse_ == nullptr) != (clear_ == nullptr)) {
    throw Panic(fmt::format("class {} has only one of traverse and clear", name_));
  }
  for (const Entry& entry : entries_) {
    if (entry.owner != owner) {
      throw Panic(fmt::format("an entry of class {} was made for another class", name_));
    }
    switch (entry.kind) {
      case EntryKind::kConstructor:
        if (constructor_signature_ != nullptr) throw Panic(fmt::format("class {} has two constructors", name_));
        // For a constructor, the entry's doc is its bare parameter list; docstring() and
        // prepare_signatures() both read it from here or from the entry.
        constructor_signature_ = entry.doc;
        own_slots_.push_back({Py_tp_new, reinterpret_cast<void*>(entry.construct)});
        break;
      case EntryKind::kMethod:
      case EntryKind::kStaticMethod: {
        // The interpreter picks the real calling convention from the entry's flags. The cast goes
        // through void (*)() because the fast function's type differs from PyCFunction.
        PyCFunction function =
            entry.fast != nullptr ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry.fast)) : entry.plain;
        methods_.push_back({entry.name, function, entry.flags, entry.doc});
        break;
      }
      case EntryKind::kGetter:
        // The null after the getter is the setter, so the attribute is read-only from Python.
        getters_.push_back({entry.name, entry.get, nullptr, nullptr, nullptr});
        break;
      case EntryKind::kSlot: {
        void* function = entry.unary != nullptr    ? reinterpret_cast<void*>(entry.unary)
                         : entry.length != nullptr ? reinterpret_cast<void*>(entry.length)
                                                   : reinterpret_cast<void*>(entry.binary);
        // Only slots gathered so far are compared, which is enough: of two equal slot entries, the
        // later one finds the earlier.
        const bool repeated = std::any_of(own_slots_.begin(), own_slots_.end(),
                                          [&](const PyType_Slot& slot) { return slot.slot == entry.slot; });
        if (repeated) throw Panic(fmt::format("class {} declares slot {} twice", name_, entry.slot));
        own_slots_.push_back({entry.slot, function});
        break;
      }
      case EntryKind::kRole: {
        if (yield_in(entry.role) != nullptr) {
          throw Panic(fmt::format("class {} declares role {} twice", name_, entry.name));
        }
        roles_.emplace_back(entry.role, entry.yield);
        break;
      }
      case EntryKind::kPickling: {
        if (pickling_ != Pickling::kNone) throw Panic(fmt::format("class {} has two pickling rows", name_));
        // A pickling row reuses the general fields: slot holds the Pickling value, name the
        // refusal, flags the credential note, and unary and binary the content reader and writer.
        pickling_ = static_cast<Pickling>(entry.slot);
        refusal_ = entry.name;
        carries_credentials_ = entry.flags == static_cast<int>(CredentialNote::kClassDocAndReduce);
        const bool notes_credentials = entry.flags != static_cast<int>(CredentialNote::kNone);
        read_content_ = entry.unary;
        write_content_ = entry.binary;
        methods_.push_back({"__reduce__", &reduce_object, METH_NOARGS, reduce_doc(pickling_, notes_credentials)});
        if (records_recipes()) {
          methods_.push_back({"__setstate__",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&set_object_state)),
                              METH_FASTCALL | METH_KEYWORDS, kSetStateDoc});
        }
        break;
      }
      case EntryKind::kStubDoc:
        break;
    }
  }
  // The interpreter reads these tables up to an all-null row. It is added last, since create()
  // hands out data() pointers that further growth would invalidate; an empty table stays empty and
  // gets no slot.
  if (!methods_.empty()) methods_.push_back({nullptr, nullptr, 0, nullptr});
  if (!getters_.empty()) getters_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
}

const char* ClassDef::docstring() const {
  if (constructor_signature_ == nullptr && !carries_credentials_) {
    // Without a constructor the stored prose is the docstring, used in place.
    has_docstring_ = true;
    // The pointer is used as a C string, so the text behind doc_ must end in a nul.
    return doc_.empty() ? "" : doc_.data();
  }
  if (has_docstring_) return composed_docstring_.c_str();
  const std::string prose =
      carries_credentials_ ? fmt::format("{}{}{}", doc_, doc_.empty() ? "" : "\n\n", kCredentialsNote) : std::string(doc_);
  // With name "Message", signature "(text)" and prose "A message.", this gives "Message(text)",
  // then the marker, then "A message.".
  std::string composed = constructor_signature_ == nullptr
                             ? prose
                             : fmt::format("{}{}{}{}", name_, constructor_signature_, kSignatureMarker, prose);
  // The type takes a C string, which would be cut silently at an embedded nul.
  if (composed.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
    return nullptr;
  }
  // The flag is set only after success, so a failed attempt is composed again, and a returned
  // pointer stays valid because the string is never rebuilt.
  composed_docstring_ = std::move(composed);
  has_docstring_ = true;
  return composed_docstring_.c_str();
}

RoleYield ClassDef::yield_in(const void* role) const noexcept {
  for (const auto& [own_role, yield] : roles_) {
    if (own_role == role) return yield;
  }
  return nullptr;
}

// Matches the exact type only: a Python subclass of a bound class yields null. The interpreter
// lock must be held.
const ClassDef* ClassDef::of(PyTypeObject* type) {
  const auto& definitions = definitions_by_type();
  const auto found = definitions.find(type);
  return found != definitions.end() ? found->second : nullptr;
}

bool ClassDef::prepare_signatures() const {
  for (const Entry& entry : entries_) {
    if (entry.signature == nullptr) continue;
    const bool is_constructor = entry.kind == EntryKind::kConstructor;
    const std::string_view list = is_constructor ? std::string_view(entry.doc)
                                                 : signature_of_docstring(entry.doc, entry.name);
    // A method's list carries "$self", which the parser sets aside.
    if (!prepare_signature(*entry.signature, name_, is_constructor ? "__new__" : entry.name, list)) return false;
  }
  return true;
}

// The docstring and signatures come first, so their failure leaves no type to undo. The result is
// borrowed: the definition keeps the reference.
PyTypeObject* ClassDef::create() const {
  const char* doc = docstring();
  if (doc == nullptr) return nullptr;
  if (!prepare_signatures()) return nullptr;

  std::vector<PyType_Slot> slots;
  if (doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.insert(slots.end(), own_slots_.begin(), own_slots_.end());
  if (!methods_.empty()) slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(methods_.data())});
  if (!getters_.empty()) slots.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(getters_.data())});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  // Without this slot the type would inherit object's __new__, and Python code could make an
  // instance with no native value in it.
  if (constructor_signature_ == nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(no_constructor)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_)});
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  if (traverse_ != nullptr) {
    // The free function follows from the flag: the collector's own.
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse_)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(clear_)});
    flags |= Py_TPFLAGS_HAVE_GC;
  }
  slots.push_back({0, nullptr});

  // The interpreter copies the name (3.11 and later), so it need not outlive the call.
  const std::string qualified_name = fmt::format("{}.{}", module_, name_);
  PyType_Spec spec{qualified_name.c_str(), static_cast<int>(basic_size_), 0, static_cast<unsigned int>(flags), slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    set_system_error_if_none();
    return nullptr;
  }
  if (type_ != nullptr) {
    // Another thread created the class while this creation ran Python code:
    // the first one kept wins, so every user sees one type object.
    Py_DECREF(type);
    return type_;
  }
  // Keeps the one reference PyType_FromSpec returned. It is never released here, so the map's key
  // stays valid.
  type_ = reinterpret_cast<PyTypeObject*>(type);
  definitions_by_type().emplace(type_, this);
  // Runs only for the type that was kept, so no signature points to a discarded one.
  for (const Entry& entry : entries_) {
    if (entry.kind == EntryKind::kStaticMethod && entry.signature != nullptr) entry.signature->owner = type;
  }
  return type_;
}

PyTypeObject* ClassDef::create_or_panic() const {
  if (PyTypeObject* type = create()) return type;
  // Prints the Python error and clears it, as the Panic carries only the class name.
  PyErr_PrintEx(0);
  throw Panic(fmt::format("failed to create type object for {}", name_));
}

// A failure is not remembered: the next call tries the creation again.
PyTypeObject* ClassDef::type_or_error() const {
  if (type_ != nullptr) return type_;
  if (PyTypeObject* type = create()) return type;
  PyObject* cause_type = nullptr;
  PyObject* cause = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&cause_type, &cause, &traceback);
  // The cause must be an exception instance, but a fetched value may still be bare arguments or
  // null. Its traceback is held separately and must be attached before that reference is dropped.
  PyErr_NormalizeException(&cause_type, &cause, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(cause_type);
  Py_XDECREF(traceback);
  const std::string message = fmt::format("An error occurred while initializing class {}", name_);
  PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str());
  if (error == nullptr) {
    Py_XDECREF(cause);
    return nullptr;
  }
  PyException_SetCause(error, cause);  // steals cause
  PyErr_SetObject(PyExc_RuntimeError, error);
  Py_DECREF(error);
  return nullptr;
}

bool records_recipes(std::span<const Entry> entries) noexcept {
  // The slot field means a Pickling value only in a pickling entry; in others the same number is
  // something else, hence the test of kind.
  return std::any_of(entries.begin(), entries.end(), [](const Entry& entry) {
    const auto pickling = static_cast<Pickling>(entry.slot);
    return entry.kind == EntryKind::kPickling && (pickling == Pickling::kAsMade || pickling == Pickling::kWithContent);
  });
}

bool add_class(PyObject* module, const ClassDef& definition) {
  PyTypeObject* type = definition.type_or_error();
  if (type == nullptr) return false;
  return add(module, definition.name(), reinterpret_cast<PyObject*>(type));
}

// Returns a new reference whose native value is not yet constructed. An object of a collected
// class comes back untracked, so the collector sees it only once it is tracked again.
PyObject* allocate_instance(PyTypeObject* type) {
  // Asks the actual type, since a subclass may bring its own allocator.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = (alloc != nullptr ? alloc : PyType_GenericAlloc)(type, 0);
  if (object == nullptr) {
    set_system_error_if_none();
    return nullptr;
  }
  // The allocation tracks it; a collection before its value exists must not
  // traverse it.
  if (is_collected(type)) PyObject_GC_UnTrack(object);
  return object;
}

// Expects the failed allocation's exception to be set; with none, the text stays "<unknown
// error>".
void panic_allocation_failed() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string description = "<unknown error>";
  if (value != nullptr) {
    PyObject* text = PyObject_Repr(value);
    const char* utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, nullptr) : nullptr;
    if (utf8 != nullptr) description = utf8;
    Py_XDECREF(text);
    // A failing repr sets an error of its own, which must not remain set while the Panic travels
    // up.
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  throw Panic(fmt::format("creating a Python object failed with an unexpected error result: {}", description));
}

}  // namespace tarnwick::py
