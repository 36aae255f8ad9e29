// SQLite calls through the library table (sqlite/library.hpp) against the
// same calls made directly into the linked library, in the same run, on the
// same connection: the ratio is what choosing the library at run time costs
// a statement. Two workloads, as the stores run them: a point lookup (bind,
// step, read two columns, reset; ns per lookup) and a scan (ns per row read).
// Each side runs several rounds, alternating, and keeps its best round; both
// sides' sums are compared before anything is printed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarnwick/sqlite/library.hpp"

namespace {

using tarnwick::sqlite::library;

constexpr int kRows = 1000;
constexpr int kLookups = 200'000;
constexpr int kScans = 200;
constexpr int kRounds = 7;

struct Direct {
  static int bind_int64(sqlite3_stmt* s, int i, sqlite3_int64 v) { return sqlite3_bind_int64(s, i, v); }
  static int step(sqlite3_stmt* s) { return sqlite3_step(s); }
  static sqlite3_int64 column_int64(sqlite3_stmt* s, int i) { return sqlite3_column_int64(s, i); }
  static int column_bytes(sqlite3_stmt* s, int i) { return sqlite3_column_bytes(s, i); }
  static int reset(sqlite3_stmt* s) { return sqlite3_reset(s); }
};

struct Table {
  static int bind_int64(sqlite3_stmt* s, int i, sqlite3_int64 v) { return library().bind_int64(s, i, v); }
  static int step(sqlite3_stmt* s) { return library().step(s); }
  static sqlite3_int64 column_int64(sqlite3_stmt* s, int i) { return library().column_int64(s, i); }
  static int column_bytes(sqlite3_stmt* s, int i) { return library().column_bytes(s, i); }
  static int reset(sqlite3_stmt* s) { return library().reset(s); }
};

template <class Api>
std::int64_t lookups(sqlite3_stmt* statement) {
  std::int64_t sum = 0;
  for (int lookup = 0; lookup < kLookups; ++lookup) {
    Api::bind_int64(statement, 1, lookup % kRows);
    if (Api::step(statement) == SQLITE_ROW) sum += Api::column_int64(statement, 0) + Api::column_bytes(statement, 1);
    Api::reset(statement);
  }
  return sum;
}

template <class Api>
std::int64_t scans(sqlite3_stmt* statement) {
  std::int64_t sum = 0;
  for (int scan = 0; scan < kScans; ++scan) {
    while (Api::step(statement) == SQLITE_ROW) sum += Api::column_int64(statement, 0) + Api::column_bytes(statement, 1);
    Api::reset(statement);
  }
  return sum;
}

// Best of kRounds for each side, alternating; ns per unit of work.
template <class RunDirect, class RunTable>
void compare(const char* name, const char* unit, double units, RunDirect&& run_direct, RunTable&& run_table) {
  double best_direct = 1e300;
  double best_table = 1e300;
  std::int64_t direct_sum = 0;
  std::int64_t table_sum = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool is_table : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      const std::int64_t sum = is_table ? run_table() : run_direct();
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      (is_table ? best_table : best_direct) = std::min(is_table ? best_table : best_direct, ns / units);
      (is_table ? table_sum : direct_sum) = sum;
    }
  }
  if (direct_sum != table_sum) {
    std::fprintf(stderr, "sqlite_rows: %s: the sides disagree (%lld, %lld)\n", name, static_cast<long long>(direct_sum),
                 static_cast<long long>(table_sum));
    std::exit(1);
  }
  std::printf("%s\t%s\t%.1f\tdirect calls into the linked SQLite\t%.1f\n", name, unit, best_table, best_direct);
}

}  // namespace

int main() {
  if (library().libversion_number() != sqlite3_libversion_number()) {
    std::fprintf(stderr, "sqlite_rows: the table chose another library than the linked one\n");
    return 1;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows (id, body) VALUES (?1, ?2)", -1, &insert, nullptr);
  const std::string body(100, 'x');
  for (int row = 0; row < kRows; ++row) {
    sqlite3_bind_int64(insert, 1, row);
    sqlite3_bind_text(insert, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, body FROM rows WHERE id = ?1", -1, &lookup, nullptr);
  sqlite3_prepare_v2(db, "SELECT id, body FROM rows", -1, &scan, nullptr);
  compare("SQLite point lookup through the library table", "ns/lookup", kLookups,
          [lookup] { return lookups<Direct>(lookup); }, [lookup] { return lookups<Table>(lookup); });
  compare("SQLite scan of 1,000 rows through the library table", "ns/row", double(kScans) * kRows,
          [scan] { return scans<Direct>(scan); }, [scan] { return scans<Table>(scan); });
  sqlite3_finalize(lookup);
  sqlite3_finalize(scan);
  sqlite3_close(db);
  return 0;
}
