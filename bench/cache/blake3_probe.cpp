// The native half of bench_blake3.py: reads a file into memory, prints its
// BLAKE3 digest (hex) for the caller to check, then the best time of
// `repeats` hashes of the in-memory bytes on this one thread, in seconds.
//
//   blake3_probe <file> <repeats>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "blake3.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: blake3_probe <file> <repeats>\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const int repeats = std::atoi(argv[2]);
  const std::string digest = tarnwick::cache::to_hex(tarnwick::cache::blake3(input));
  double best = std::numeric_limits<double>::infinity();
  for (int repeat = 0; repeat < repeats; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    const tarnwick::cache::Blake3Digest again = tarnwick::cache::blake3(input);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (tarnwick::cache::to_hex(again) != digest) return 1;
  }
  std::printf("%s\n%.9f\n", digest.c_str(), best);
  return 0;
}
