#include "csv_reader.hpp"

#include <fmt/format.h>

#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::loaders::files {

CsvReader::CsvReader(Source source, char delimiter)
    : source_(std::move(source)), delimiter_(delimiter), buffer_(kBufferBytes) {
  for (const char byte : {delimiter, '\n', '\r'}) stops_[static_cast<unsigned char>(byte)] |= kEndsUnquoted;
  for (const char byte : {'"', '\n', '\r'}) stops_[static_cast<unsigned char>(byte)] |= kEndsQuoted;
}

std::size_t CsvReader::append_plain_run(std::string& out, std::uint8_t stop) {
  const char* const begin = buffer_.data() + buffer_at_;
  const char* const end = buffer_.data() + buffer_end_;
  const char* at = begin;
  while (at != end && (stops_[static_cast<unsigned char>(*at)] & stop) == 0) ++at;
  const auto count = static_cast<std::size_t>(at - begin);
  out.append(begin, count);
  buffer_at_ += count;
  offset_ += count;
  return count;
}

int CsvReader::peek_byte() {
  if (buffer_at_ == buffer_end_) {
    if (is_exhausted_) return -1;
    buffer_end_ = source_(buffer_.data(), buffer_.size());
    buffer_at_ = 0;
    if (buffer_end_ == 0) {
      is_exhausted_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buffer_[buffer_at_]);
}

int CsvReader::next_byte() {
  const int byte = peek_byte();
  if (byte >= 0) {
    ++buffer_at_;
    ++offset_;
  }
  return byte;
}

bool CsvReader::read(CsvRecord& record) {
  record.data_.clear();
  record.ends_.clear();
  if (!skip_blank_lines()) return false;
  record.position_ = CsvPosition{records_, line_, offset_};
  ++records_;
  read_fields(record);
  check_record(record);
  return true;
}

bool CsvReader::skip_blank_lines() {
  // Lines with nothing on them separate records; they are not records.
  for (;;) {
    const int byte = peek_byte();
    if (byte < 0) return false;
    if (byte == '\n') {
      next_byte();
      ++line_;
    } else if (byte == '\r') {
      next_byte();
      if (peek_byte() == '\n') next_byte();
      ++line_;
    } else {
      return true;
    }
  }
}

void CsvReader::read_fields(CsvRecord& record) {
  bool is_quoted = false;
  bool at_field_start = true;
  const auto end_field = [&] {
    record.ends_.push_back(record.data_.size());
    at_field_start = true;
  };
  for (;;) {
    // Bytes that mean nothing here are copied a run at a time; the byte that
    // ends the run (or the first of a field, which may open quoting) goes
    // through the rules below.
    if (is_quoted) {
      append_plain_run(record.data_, kEndsQuoted);
    } else if (!at_field_start || peek_byte() != '"') {
      if (append_plain_run(record.data_, kEndsUnquoted) > 0) at_field_start = false;
    }
    const int byte = next_byte();
    if (is_quoted) {
      if (byte < 0) {
        end_field();
        return;
      }
      if (byte == '"') {
        if (peek_byte() == '"') {
          next_byte();
          record.data_.push_back('"');
        } else {
          is_quoted = false;
        }
        continue;
      }
      if (byte == '\n' || (byte == '\r' && peek_byte() != '\n')) ++line_;
      record.data_.push_back(static_cast<char>(byte));
      continue;
    }
    if (byte < 0) {
      end_field();
      return;
    }
    if (byte == delimiter_) {
      end_field();
      continue;
    }
    if (byte == '\n' || byte == '\r') {
      if (byte == '\r' && peek_byte() == '\n') next_byte();
      ++line_;
      end_field();
      return;
    }
    // A quote opens quoting only at the start of a field; elsewhere it is an
    // ordinary byte, as is whatever follows a closing quote.
    if (byte == '"' && at_field_start) {
      is_quoted = true;
      at_field_start = false;
      continue;
    }
    at_field_start = false;
    record.data_.push_back(static_cast<char>(byte));
  }
}

void CsvReader::check_record(const CsvRecord& record) {
  const CsvPosition& at = record.position_;
  if (!expected_fields_) {
    expected_fields_ = record.size();
  } else if (record.size() != *expected_fields_) {
    throw CsvError(fmt::format(
        "found record with {} fields, but the previous record has {} fields (record {}, line {}, byte {})",
        record.size(), *expected_fields_, at.record, at.line, at.byte));
  }
  // The record checked whole; a field is then UTF-8 unless it begins in the
  // middle of a sequence that an earlier field began.
  bool is_utf8 = text::is_valid_utf8(record.data_);
  for (std::size_t index = 0; is_utf8 && index + 1 < record.size(); ++index) {
    const std::size_t begin = record.ends_[index];
    if (begin < record.data_.size() && text::is_continuation_byte(record.data_[begin])) {
      is_utf8 = false;
    }
  }
  if (!is_utf8) {
    for (std::size_t index = 0; index < record.size(); ++index) {
      if (!text::is_valid_utf8(record.field(index))) {
        throw CsvError(fmt::format("invalid UTF-8 in field {} (record {}, line {}, byte {})", index, at.record,
                                   at.line, at.byte));
      }
    }
  }
}

}  // namespace tarnwick::loaders::files
