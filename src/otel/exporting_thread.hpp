// Marks the threads that are exporting, so that spans opened by the export
// itself (the HTTP client's own) are not fed back into the pipeline.
#pragma once

namespace tarnwick::otel {

bool is_exporting_thread() noexcept;

class ExportingScope {
 public:
  ExportingScope() noexcept;
  ~ExportingScope();
  ExportingScope(const ExportingScope&) = delete;
  ExportingScope& operator=(const ExportingScope&) = delete;

 private:
  bool was_exporting_;
};

}  // namespace tarnwick::otel
