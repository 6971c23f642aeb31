#pragma once
// The key packages each device published, as the delivery service keeps them: the
// unclaimed ones in publication order and at most one last-resort package per suite,
// which a claim hands out without removing it once the unclaimed ones are gone.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/key_package_calls.hpp"

namespace venlox::testbed {

struct DsKeyPackageStock {
  std::string user_id;
  std::string device_id;
  std::vector<core::PublishedKeyPackage> unclaimed;
  std::vector<core::PublishedKeyPackage> last_resort;  // one per suite
  friend bool operator==(const DsKeyPackageStock&, const DsKeyPackageStock&) = default;
};

const api::WireRecord<DsKeyPackageStock>& wire_record(std::type_identity<DsKeyPackageStock>);

// The key of a stock in the world's map: "<user id>:<device id>".
std::string key_package_stock_key(std::string_view user_id, std::string_view device_id);

// How many unclaimed packages of `suite` the stock holds, and whether it holds a last-resort one.
std::size_t unclaimed_in_suite(const DsKeyPackageStock& stock, std::int64_t suite);
bool has_last_resort_in_suite(const DsKeyPackageStock& stock, std::int64_t suite);

}  // namespace venlox::testbed
