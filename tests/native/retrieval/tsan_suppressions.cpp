// hnswlib inserts from several threads by design, as the HNSW store's
// parallel build does, and ThreadSanitizer reports two things inside it:
// - lock order: an insert holds its new point's lock and may then take the
//   graph's top-level lock, while an insert that raises the top level holds
//   that lock and takes locks of points already linked. A new point is
//   unreachable until it is linked, so the two orders never meet on one
//   point.
// - the level of a new point is drawn from one shared generator without a
//   lock: concurrent draws may repeat a value, which only perturbs the
//   random levels (an aligned 8-byte word is never torn on the machines we
//   build for).
// Read by ThreadSanitizer when it starts; ignored by every other build. The
// Python tests' run has the same lines in scripts/tsan-python.supp.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "deadlock:hnswlib::HierarchicalNSW\n"
         "race:hnswlib::HierarchicalNSW<float>::getRandomLevel\n";
}
