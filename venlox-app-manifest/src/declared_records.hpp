#pragma once
// The vocabulary the library's record tables are written in: every record here is declared
// once as a table of its fields, and the strict reader and the writer follow from it.
#include "venlox/api/wire_record.hpp"

namespace venlox::app_manifest::declared {

using api::Absent;
using api::field;
using api::UnknownKeys;
using api::WireField;
using api::WireForms;
using api::WireRecord;

}  // namespace venlox::app_manifest::declared
