/*
 * Defines the Python class Send, a value that pairs a node name with an update object and does no
 * work itself. The class definition ties the constructor, the two read-only views and the repr to
 * the C++ members. The update stays a Python object here; read_send turns it into JSON when a
 * node's result is read.
 */
#include <fmt/format.h>

#include <cstddef>
#include <string>

#include <string_view>
#include <utility>

#include "binding/bind.hpp"
#include "graph.hpp"
#include "graph_dicts.hpp"

namespace tarnwick::py {

namespace {

constexpr std::string_view kSendDoc =
    "Fan-out command: run node `goto` with a per-invocation state override.\n"
    "\n"
    "Return a list of these under \"__sends__\" in a node's result to trigger\n"
    "parallel sub-invocations of `goto`, each on a copy of the state with its\n"
    "own `update` merged in:\n"
    "\n"
    "    def split(state):\n"
    "        return {\n"
    "            \"__update__\": {\"items\": state[\"items\"]},\n"
    "            \"__sends__\": [Send(\"worker\", {\"item\": item}) for item in state[\"items\"]],\n"
    "        }\n"
    "\n"
    "A Send anywhere else (returned by a router, under \"__goto__\" or inside an\n"
    "update) fails the run.";

}  // namespace

// ---- Send ----------------------------------------------------------------------

const ClassDef& Send::definition() {
  using Bind = py::Bind<Send>;
  // Built on the first call; later calls return this same object.
  static const ClassDef definition = Bind::class_def(kGraphModule, "Send", kSendDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&Send::create>("(goto, update)",
          "(goto: str, update: Any)"),
      Bind::getter<&Send::goto_node>("goto",
          "str",
          "The node the send runs."),
      Bind::getter<&Send::update>("update",
          "Any",
          "The state the node runs with."),
      Bind::repr<&Send::repr>(),
  });
  return definition;
}

// Takes over the reference without converting, so a change made to a dict update before read_send
// runs is sent too.
Send Send::create(std::string goto_node, Object update) { return Send{std::move(goto_node), std::move(update)}; }

// Send("worker", {"item": 1}) gives Send(goto='worker', update={'item': 1}); the "?" stays when
// the update has no usable text.
std::string Send::repr() const {
  std::string update_text = "?";
  const Object text = Object::steal(PyObject_Str(update.get()));
  if (text) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &length);
    // Copied by length, so a null character inside the text does not cut it short.
    if (utf8 != nullptr) update_text.assign(utf8, static_cast<std::size_t>(length));
  }
  // A str() that raises and a text with no UTF-8 form both leave an error set, which must not
  // outlive a successful return.
  if (PyErr_Occurred()) PyErr_Clear();
  return fmt::format("Send(goto='{}', update={})", goto_node, update_text);
}

}  // namespace tarnwick::py
