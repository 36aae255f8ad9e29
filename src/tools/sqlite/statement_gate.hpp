// The checks a statement's text passes before it reaches the database: the
// leading keyword (SELECT and WITH, PRAGMA when allowed; a WITH that names
// INSERT, UPDATE, DELETE or REPLACE anywhere is refused) and the tables named
// after FROM or JOIN, which must be on the allow-list. The engine's
// authorizer checks every table again; this gate gives the model clear
// refusals early. Private to the component.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tarnwick::tools::sqlite {

// ASCII letters lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The names joined with ", ", in the set's order.
std::string join_names(const std::set<std::string>& names);

// Throws core::Error invalid input with the refusal's text ("sql: ...").
// `allowed_lower`: the allowed names, ASCII-lowered.
void check_statement(std::string_view sql, bool allow_pragma, const std::set<std::string>& allowed_lower);

}  // namespace tarnwick::tools::sqlite
