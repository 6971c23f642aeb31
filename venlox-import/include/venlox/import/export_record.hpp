#pragma once
// One export file's whole content read as a record of the JSON layer: exactly one JSON value
// with only white space around it. The error is the JSON reader's text with its line and
// column, which the readers quote in their warnings.
#include <expected>
#include <string>
#include <string_view>

#include "venlox/api/wire_record.hpp"

namespace venlox::import {

template <class R>
std::expected<R, std::string> read_export_record(std::string_view bytes) {
  auto read = api::read_wire_text<R>(bytes);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace venlox::import
