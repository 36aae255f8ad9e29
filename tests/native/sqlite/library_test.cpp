#include "tarnwick/sqlite/library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::sqlite {
namespace {

// Symbols of the linked library, but for the one a case replaces or hides.
struct Altered {
  const char* name;
  void* replacement;  // null: missing
};

int old_version() { return kOldestVersion - 1; }
int oldest_version() { return kOldestVersion; }
int single_threaded() { return 0; }

std::optional<Library> resolve_altered(const Altered& altered) {
  return resolve_library(
      [&](const char* name) -> void* {
        if (std::strcmp(name, altered.name) == 0) return altered.replacement;
        return ::dlsym(RTLD_DEFAULT, name);
      },
      LibraryOrigin::kLoadedByName);
}

TEST(Library, TakesALibraryWithEveryFunctionFromItsOldestVersionOn) {
  const std::optional<Library> found =
      resolve_altered({"sqlite3_libversion_number", reinterpret_cast<void*>(&oldest_version)});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->origin, LibraryOrigin::kLoadedByName);
  EXPECT_EQ(found->threadsafe(), sqlite3_threadsafe());
}

TEST(Library, RefusesALibraryThatCannotServe) {
  const Altered cases[] = {
      {"sqlite3_prepare_v3", nullptr},  // older than the function
      {"sqlite3_libversion_number", reinterpret_cast<void*>(&old_version)},
      {"sqlite3_threadsafe", reinterpret_cast<void*>(&single_threaded)},
  };
  for (const Altered& altered : cases) {
    EXPECT_FALSE(resolve_altered(altered).has_value()) << altered.name;
  }
}

// The test executable links libsqlite3.so.0 and names no host binding: the
// process's one library is that, found by its name, and a connection opened
// through the table is one the linked functions may use.
TEST(Library, ChoosesTheLibraryLoadedByItsName) {
  const Library& chosen = library();
  EXPECT_EQ(chosen.origin, LibraryOrigin::kLoadedByName);
  EXPECT_EQ(chosen.libversion_number(), sqlite3_libversion_number());
  sqlite3* connection = nullptr;
  ASSERT_EQ(chosen.open_v2(":memory:", &connection, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(connection, "SELECT 1", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(chosen.close_v2(connection), SQLITE_OK);
}

}  // namespace
}  // namespace tarnwick::sqlite
