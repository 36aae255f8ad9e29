// Text extraction from a 5 MB page (navigation, scripts, styles, comments,
// sections of paragraphs, lists and tables), with and without stripping the
// page furniture, against the same extraction written over Python's
// html.parser (baseline_html_parser.py, same page, same run); both must give
// the same text before either is timed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "python_baseline.hpp"
#include "tarnwick/html/text.hpp"

namespace {

using tarnwick::bench::best_seconds;
using tarnwick::bench::fnv1a;
using tarnwick::bench::run_command;
using tarnwick::bench::write_temporary;

// Builds one HTML page in memory, saves it to a temporary file for a Python process, and keeps the
// string for the C++ extractor. For each strip setting the baseline runs first and hands back a
// checksum and a speed. The C++ text must hash to that checksum before its own timing starts. A
// failure or a mismatch leaves the loop early, but the temporary file is still removed and the
// exit code reports it.
constexpr std::size_t kPageBytes = std::size_t{5} << 20;

std::string page() {
  // The two character references and the two-byte UTF-8 letter make both extractors decode
  // entities and carry non-ASCII text, so the checksum covers that work too.
  static constexpr std::string_view kWords[] = {"lorem", "ipsum", "dolor", "sit", "amet", "graph", "agent",
                                                "token", "model", "vector", "store", "&amp;", "&#169;", "caf\xC3\xA9"};
  // The fixed seed gives the same number sequence on every run, so results from one build can be
  // compared.
  std::mt19937_64 random(11);
  const auto sentence = [&](int words) {
    std::string text;
    for (int word = 0; word < words; ++word) {
      if (word > 0) text += ' ';
      text += kWords[random() % std::size(kWords)];
    }
    return text;
  };
  std::string html = "<!DOCTYPE html><html><head><title>Bench page</title><meta charset=\"utf-8\">"
                     "<style>body { color: #333; } p > a { margin: 0 }</style></head><body>\n";
  // The size is tested only between whole blocks, so the markup stays balanced and the page ends a
  // little above 5,242,880 bytes, which main prints as about 5.2 MB.
  while (html.size() < kPageBytes) {
    html += "<header><h1>" + sentence(4) + "</h1><nav><ul><li><a href=\"/a\">" + sentence(2) +
            "</a></li><li><a href=\"/b\">" + sentence(2) + "</a></li></ul></nav></header>\n";
    // The script body holds a bare <, && and a quoted <p>, which an extractor must read as raw
    // script text and not as markup.
    html += "<script type=\"text/javascript\">var x = 1 < 2 && 3 > 2; function f() { return '<p>'; }</script>\n";
    html += "<section class=\"content\"><article>\n  <h2>" + sentence(5) + "</h2>\n";
    for (int paragraph = 0; paragraph < 4; ++paragraph) {
      html += "  <p>" + sentence(12) + " <b>" + sentence(2) + "</b> <a href=\"https://example.com/" +
              std::to_string(random() % 1000) + "\">" + sentence(3) + "</a>, " + sentence(8) + ".</p>\n";
    }
    html += "  <!-- " + sentence(6) + " -->\n  <ul>\n";
    for (int item = 0; item < 3; ++item) html += "    <li>" + sentence(6) + "</li>\n";
    html += "  </ul>\n  <table><tr><td>" + sentence(2) + "</td><td>" + sentence(2) + "</td></tr></table>\n";
    html += "  <div><span>" + sentence(4) + "</span><br/>" + sentence(5) + "</div>\n</article></section>\n";
    html += "<aside><p>" + sentence(6) + "</p></aside><footer><p>" + sentence(4) + "</p></footer>\n";
  }
  html += "</body></html>\n";
  return html;
}

// The baseline's checksum and MB/s, or false when it failed.
bool run_baseline(const std::string& path, bool strip, std::uint64_t& sum, double& megabytes_per_second) {
  const std::string command = "python3 " TARNWICK_SOURCE_DIR "/bench/html_text/baseline_html_parser.py " + path +
                              (strip ? " 1" : " 0");
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  unsigned long long read_sum = 0;
  // The %llu conversion needs an unsigned long long, which std::uint64_t need not be, hence the
  // separate read_sum.
  const int fields = std::fscanf(pipe, "%llu %lf", &read_sum, &megabytes_per_second);
  const int status = pclose(pipe);
  sum = read_sum;
  // Both numbers must parse and the script must exit with 0, so figures printed before a crash are
  // rejected.
  return fields == 2 && status == 0;
}

}  // namespace

int main() {
  const std::string html = page();
  const std::string path = write_temporary(html);
  std::size_t kept = 0;
  int exit_code = 0;
  for (const bool strip : {true, false}) {
    std::uint64_t baseline_sum = 0;
    double baseline = 0;
    if (!run_baseline(path, strip, baseline_sum, baseline)) {
      std::fprintf(stderr, "bench_html_text: the baseline failed\n");
      exit_code = 1;
      break;
    }
    if (fnv1a(tarnwick::html::html_to_text(html, strip)) != baseline_sum) {
      std::fprintf(stderr, "bench_html_text: the texts differ (strip_boilerplate=%d)\n", strip);
      exit_code = 1;
      break;
    }
    // Adding up the sizes uses each result, so the calls being timed cannot be optimised away.
    const double seconds = best_seconds(5, [&] { kept += tarnwick::html::html_to_text(html, strip).size(); });
    std::printf("html_to_text (%.1f MB page, strip_boilerplate=%s)\tMB/s\t%.2f\tpython html.parser extractor\t%.2f\n",
                html.size() / 1e6, strip ? "true" : "false", html.size() / seconds / 1e6, baseline);
  }
  unlink(path.c_str());
  // A run that kept no text also counts as a failure, whatever exit_code says.
  return kept == 0 ? 1 : exit_code;
}
