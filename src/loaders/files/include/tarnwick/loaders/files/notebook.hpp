// The Jupyter notebook loader: the cells of one .ipynb file as documents,
// one per kept cell ("{path}#cell-{index}") or one for the whole file, with
// the notebook's language when its metadata names one.
//
// Thread-safety: as every loader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/loaders/loader.hpp"

namespace tarnwick::loaders::files {

class JupyterNotebookLoader final {
 public:
  JupyterNotebookLoader(std::string path, bool include_outputs, std::vector<std::string> cell_types,
                        bool concat_into_one_doc)
      : path_(std::move(path)), include_outputs_(include_outputs), cell_types_(std::move(cell_types)),
        concat_into_one_doc_(concat_into_one_doc) {}
  Documents load() const;

 private:
  std::string path_;
  bool include_outputs_;
  std::vector<std::string> cell_types_;
  bool concat_into_one_doc_;
};

// The documents of a notebook's text, as load gives them for `path`.
// Throws LoaderError::json for a text that is not a notebook.
Documents notebook_documents(std::string_view text, std::string_view path, bool include_outputs,
                             const std::vector<std::string>& cell_types, bool concat_into_one_doc);

// The language a notebook's `metadata` names: `kernelspec.language`, else
// `language_info.name`, each only when a string; nullopt otherwise.
std::optional<std::string> notebook_language(const core::Json& metadata);

}  // namespace tarnwick::loaders::files
