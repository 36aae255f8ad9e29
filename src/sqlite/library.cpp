#include "tarnwick/sqlite/library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace tarnwick::sqlite {
namespace {

// Hands `visit` each slot of the table with its C name and the address of
// the function in the copy the module was linked with: the one list of the
// table's functions.
template <class Visit>
void each_function(Library& library, Visit&& visit) {
  visit("sqlite3_libversion_number", library.libversion_number, &::sqlite3_libversion_number);
  visit("sqlite3_threadsafe", library.threadsafe, &::sqlite3_threadsafe);
  visit("sqlite3_open_v2", library.open_v2, &::sqlite3_open_v2);
  visit("sqlite3_close_v2", library.close_v2, &::sqlite3_close_v2);
  visit("sqlite3_exec", library.exec, &::sqlite3_exec);
  visit("sqlite3_errmsg", library.errmsg, &::sqlite3_errmsg);
  visit("sqlite3_errstr", library.errstr, &::sqlite3_errstr);
  visit("sqlite3_extended_result_codes", library.extended_result_codes, &::sqlite3_extended_result_codes);
  visit("sqlite3_busy_handler", library.busy_handler, &::sqlite3_busy_handler);
  visit("sqlite3_progress_handler", library.progress_handler, &::sqlite3_progress_handler);
  visit("sqlite3_set_authorizer", library.set_authorizer, &::sqlite3_set_authorizer);
  visit("sqlite3_db_config", library.db_config, &::sqlite3_db_config);
  visit("sqlite3_limit", library.limit, &::sqlite3_limit);
  visit("sqlite3_db_filename", library.db_filename, &::sqlite3_db_filename);
  visit("sqlite3_db_readonly", library.db_readonly, &::sqlite3_db_readonly);
  visit("sqlite3_file_control", library.file_control, &::sqlite3_file_control);
  visit("sqlite3_get_autocommit", library.get_autocommit, &::sqlite3_get_autocommit);
  visit("sqlite3_changes", library.changes, &::sqlite3_changes);
  visit("sqlite3_wal_hook", library.wal_hook, &::sqlite3_wal_hook);
  visit("sqlite3_wal_checkpoint_v2", library.wal_checkpoint_v2, &::sqlite3_wal_checkpoint_v2);
  visit("sqlite3_prepare_v2", library.prepare_v2, &::sqlite3_prepare_v2);
  visit("sqlite3_prepare_v3", library.prepare_v3, &::sqlite3_prepare_v3);
  visit("sqlite3_finalize", library.finalize, &::sqlite3_finalize);
  visit("sqlite3_reset", library.reset, &::sqlite3_reset);
  visit("sqlite3_clear_bindings", library.clear_bindings, &::sqlite3_clear_bindings);
  visit("sqlite3_step", library.step, &::sqlite3_step);
  visit("sqlite3_bind_parameter_count", library.bind_parameter_count, &::sqlite3_bind_parameter_count);
  visit("sqlite3_bind_null", library.bind_null, &::sqlite3_bind_null);
  visit("sqlite3_bind_int64", library.bind_int64, &::sqlite3_bind_int64);
  visit("sqlite3_bind_double", library.bind_double, &::sqlite3_bind_double);
  visit("sqlite3_bind_text64", library.bind_text64, &::sqlite3_bind_text64);
  visit("sqlite3_bind_blob64", library.bind_blob64, &::sqlite3_bind_blob64);
  visit("sqlite3_bind_pointer", library.bind_pointer, &::sqlite3_bind_pointer);
  visit("sqlite3_column_count", library.column_count, &::sqlite3_column_count);
  visit("sqlite3_column_name", library.column_name, &::sqlite3_column_name);
  visit("sqlite3_column_type", library.column_type, &::sqlite3_column_type);
  visit("sqlite3_column_int64", library.column_int64, &::sqlite3_column_int64);
  visit("sqlite3_column_double", library.column_double, &::sqlite3_column_double);
  visit("sqlite3_column_text", library.column_text, &::sqlite3_column_text);
  visit("sqlite3_column_blob", library.column_blob, &::sqlite3_column_blob);
  visit("sqlite3_column_bytes", library.column_bytes, &::sqlite3_column_bytes);
}

std::mutex host_binding_mutex;
std::string host_binding_file;  // guarded by host_binding_mutex

std::string named_host_binding() {
  std::lock_guard lock(host_binding_mutex);
  return host_binding_file;
}

// The library of a dlopen handle (or RTLD_DEFAULT).
std::optional<Library> resolve_in(void* handle, LibraryOrigin origin) {
  return resolve_library([handle](const char* name) { return ::dlsym(handle, name); }, origin);
}

Library linked_library() {
  Library library;
  each_function(library, [](const char*, auto& slot, auto linked) { slot = linked; });
  return library;
}

Library choose() {
  // Loaded as CPython loads its extensions (RTLD_NOW, local): the import
  // that follows, if any, finds it loaded, and its library with it. The
  // handle is never closed: the library serves until the process ends.
  if (const std::string binding = named_host_binding(); !binding.empty()) {
    if (void* handle = ::dlopen(binding.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      if (std::optional<Library> found = resolve_in(handle, LibraryOrigin::kHostBinding)) return *found;
    }
  }
  if (void* handle = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    if (std::optional<Library> found = resolve_in(handle, LibraryOrigin::kLoadedByName)) return *found;
  }
  // Last of the three: the scope of this lookup ends with the module's own
  // libraries, so it would find a vendored copy before one a binding links.
  if (std::optional<Library> found = resolve_in(RTLD_DEFAULT, LibraryOrigin::kGlobalScope)) return *found;
  ::dlerror();  // a failed open leaves its text behind for the next caller
  return linked_library();
}

}  // namespace

std::optional<Library> resolve_library(const std::function<void*(const char*)>& lookup, LibraryOrigin origin) {
  Library library;
  library.origin = origin;
  bool is_whole = true;
  each_function(library, [&](const char* name, auto& slot, auto linked) {
    void* symbol = lookup(name);
    is_whole = is_whole && symbol != nullptr;
    slot = reinterpret_cast<decltype(linked)>(symbol);
  });
  if (!is_whole || library.libversion_number() < kOldestVersion || library.threadsafe() == 0) return std::nullopt;
  return library;
}

const Library& library() noexcept {
  static const Library chosen = choose();
  return chosen;
}

void use_host_binding(std::string file) {
  std::lock_guard lock(host_binding_mutex);
  host_binding_file = std::move(file);
}

}  // namespace tarnwick::sqlite
