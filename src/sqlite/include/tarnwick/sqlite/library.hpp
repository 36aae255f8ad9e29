// The one SQLite library every connection of the process goes through, for
// the sources that call SQLite's C API (this header includes sqlite3.h).
//
// SQLite keeps the connections of one process to one file apart through
// state of the library itself: its table of open files and the POSIX
// advisory locks it holds on them. Those locks belong to the process, not to
// the descriptor, so a second copy of SQLite in the same process neither
// sees the first one's locks nor keeps its own when the first closes a
// descriptor of the file: two copies that use one file at once write over
// each other, or remove a write-ahead log the other still writes to
// ("database disk image is malformed"). The wheel carries a copy of its own
// (vendored under a name of its own, or linked in), while Python's sqlite3
// module uses the system's. So the library is chosen once, at the first
// call, for the life of the process, and is the one Python's sqlite3 module
// uses whenever that one can serve:
//   1. the library the host's SQLite binding links (use_host_binding: the
//      Python module names the file of CPython's _sqlite3, loaded here if it
//      was not yet, so that an `import sqlite3` after our first call meets
//      the same library),
//   2. else a libsqlite3.so.0 already in the process,
//   3. else a SQLite in the process's global scope (an interpreter that
//      carries one inside its executable and exports it),
// each only when it has every function of the table, is at least
// kOldestVersion and was built thread-safe; 4. else the copy the module was
// linked with. When the last is taken while another SQLite serves Python,
// one file must not be opened through both at once (README).
//
// Calls go through a table of function pointers: one indirect call, what a
// call into a shared library costs anyway. Handles of one library are never
// handed to another: the choice never changes once made.
//
// Thread safety: library() may be called from any thread; the first call
// chooses. use_host_binding() is called before any call of library().
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <sqlite3.h>

namespace tarnwick::sqlite {

// The oldest SQLite the SQL of the stores and the SQL tool runs on: the
// DBCONFIG_TRUSTED_SCHEMA setting (3.31.0); upserts, defensive mode and
// prepare_v3 are older.
inline constexpr int kOldestVersion = 3031000;

// Where the chosen library came from.
enum class LibraryOrigin { kHostBinding, kLoadedByName, kGlobalScope, kLinked };

// The functions of SQLite's C API the project calls, each named after its
// C name less the "sqlite3_" prefix.
struct Library {
  LibraryOrigin origin = LibraryOrigin::kLinked;
  decltype(&::sqlite3_libversion_number) libversion_number = nullptr;
  decltype(&::sqlite3_threadsafe) threadsafe = nullptr;
  decltype(&::sqlite3_open_v2) open_v2 = nullptr;
  decltype(&::sqlite3_close_v2) close_v2 = nullptr;
  decltype(&::sqlite3_exec) exec = nullptr;
  decltype(&::sqlite3_errmsg) errmsg = nullptr;
  decltype(&::sqlite3_errstr) errstr = nullptr;
  decltype(&::sqlite3_extended_result_codes) extended_result_codes = nullptr;
  decltype(&::sqlite3_busy_handler) busy_handler = nullptr;
  decltype(&::sqlite3_progress_handler) progress_handler = nullptr;
  decltype(&::sqlite3_set_authorizer) set_authorizer = nullptr;
  decltype(&::sqlite3_db_config) db_config = nullptr;
  decltype(&::sqlite3_limit) limit = nullptr;
  decltype(&::sqlite3_db_filename) db_filename = nullptr;
  decltype(&::sqlite3_db_readonly) db_readonly = nullptr;
  decltype(&::sqlite3_file_control) file_control = nullptr;
  decltype(&::sqlite3_get_autocommit) get_autocommit = nullptr;
  decltype(&::sqlite3_changes) changes = nullptr;
  decltype(&::sqlite3_wal_hook) wal_hook = nullptr;
  decltype(&::sqlite3_wal_checkpoint_v2) wal_checkpoint_v2 = nullptr;
  decltype(&::sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&::sqlite3_prepare_v3) prepare_v3 = nullptr;
  decltype(&::sqlite3_finalize) finalize = nullptr;
  decltype(&::sqlite3_reset) reset = nullptr;
  decltype(&::sqlite3_clear_bindings) clear_bindings = nullptr;
  decltype(&::sqlite3_step) step = nullptr;
  decltype(&::sqlite3_bind_parameter_count) bind_parameter_count = nullptr;
  decltype(&::sqlite3_bind_null) bind_null = nullptr;
  decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&::sqlite3_bind_double) bind_double = nullptr;
  decltype(&::sqlite3_bind_text64) bind_text64 = nullptr;
  decltype(&::sqlite3_bind_blob64) bind_blob64 = nullptr;
  decltype(&::sqlite3_bind_pointer) bind_pointer = nullptr;
  decltype(&::sqlite3_column_count) column_count = nullptr;
  decltype(&::sqlite3_column_name) column_name = nullptr;
  decltype(&::sqlite3_column_type) column_type = nullptr;
  decltype(&::sqlite3_column_int64) column_int64 = nullptr;
  decltype(&::sqlite3_column_double) column_double = nullptr;
  decltype(&::sqlite3_column_text) column_text = nullptr;
  decltype(&::sqlite3_column_blob) column_blob = nullptr;
  decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
};

// The library of the process, chosen at the first call (above). Never fails:
// the linked copy always serves.
const Library& library() noexcept;

// Names the file of the host's SQLite binding (CPython's _sqlite3 extension),
// whose library the first call of library() prefers. Called once, before
// any use of SQLite; a call after the choice changes nothing.
void use_host_binding(std::string file);

// The library whose functions `lookup` finds (a symbol's address by its C
// name, null when missing), when it has every function of the table, is at
// least kOldestVersion and was built thread-safe; nullopt otherwise. For the
// choice, and for its tests.
std::optional<Library> resolve_library(const std::function<void*(const char*)>& lookup, LibraryOrigin origin);

}  // namespace tarnwick::sqlite
