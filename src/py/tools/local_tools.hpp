// The classes of `tarnwick.tools` over local tools that need no Python of
// their own: CalculatorTool and SqliteQueryTool. Each object holds one shared
// handle to its native tool (extract.hpp hands out more).
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding/bind.hpp"
#include "tarnwick/core/tool.hpp"

namespace tarnwick::tools::calculator {
class CalculatorTool;
}
namespace tarnwick::tools::sqlite {
class SqliteQueryTool;
}

namespace tarnwick::py::tools {

class CalculatorTool {
 public:
  static const ClassDef& definition();
  static CalculatorTool create();

  std::string name() const;
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const;

 private:
  std::shared_ptr<::tarnwick::tools::calculator::CalculatorTool> native_;
};

class SqliteQueryTool {
 public:
  static const ClassDef& definition();
  // Raises RuntimeError "other: SqliteQueryTool: db_path {} does not exist".
  static SqliteQueryTool create(std::string db_path, std::vector<std::string> allowed_tables, bool read_only,
                                std::uint64_t max_rows, std::uint64_t max_output_bytes, bool allow_pragma,
                                std::uint64_t timeout_s);

  std::string name() const;
  std::string repr() const;
  std::shared_ptr<core::Tool> native() const;

 private:
  std::shared_ptr<::tarnwick::tools::sqlite::SqliteQueryTool> native_;
};

}  // namespace tarnwick::py::tools
