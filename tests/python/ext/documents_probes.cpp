// Probes of the document conversions: `round_trip_docs(list)` converts a list
// of document dicts to native documents and back; `scored_doc(content, id,
// score, metadata_json)` gives the Python form of a native document whose
// metadata values are the JSON values of `metadata_json` (an object).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "documents/documents.hpp"
#include "registrations.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::testing {

namespace {

py::Object round_trip_docs(py::List list) { return py::documents::docs_to_py(py::documents::docs_from_py(list)); }

py::Object scored_doc(std::string content, std::optional<std::string> id, std::optional<double> score,
                      std::string metadata_json) {
  core::Document document;
  document.content = std::move(content);
  document.id = std::move(id);
  if (score) document.score = static_cast<float>(*score);
  const core::Json metadata = core::parse_json(metadata_json);
  for (const auto& [key, value] : metadata.items()) document.metadata.emplace(key, value);
  std::vector<core::Document> documents;
  documents.push_back(std::move(document));
  return py::documents::docs_to_py(std::move(documents));
}

constexpr py::FunctionEntry kFunctions[] = {
    py::function<&round_trip_docs>("round_trip_docs",
                                   "round_trip_docs(docs)\n--\n\nConverts document dicts to native documents and back."),
    py::function<&scored_doc>("scored_doc",
                              "scored_doc(content, id, score, metadata_json)\n--\n\n"
                              "The Python form of one native document."),
};

}  // namespace

bool register_documents_probes(PyObject* module) {
  for (const py::FunctionEntry& entry : kFunctions) {
    if (!py::add_function(module, entry)) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
