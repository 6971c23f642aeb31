// The key packages the testbed holds survive a restart: the world document carries each
// device's stock, and reading it back gives the same unclaimed and last-resort packages.
#include <gtest/gtest.h>

#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

TEST(KeyPackageWorld, EachDevicesStockIsWrittenAndReadBack) {
  DsWorld world;
  DsKeyPackageStock stock{.user_id = "u1", .device_id = "d1", .unclaimed = {}, .last_resort = {}};
  stock.unclaimed.push_back({.ref_hash = "aa", .key_package = "AAE=", .ciphersuite = 82, .last_resort = std::nullopt});
  stock.unclaimed.push_back({.ref_hash = "bb", .key_package = "AAI=", .ciphersuite = 1, .last_resort = std::nullopt});
  stock.last_resort.push_back({.ref_hash = "cc", .key_package = "AAM=", .ciphersuite = 82, .last_resort = true});
  world.key_packages[key_package_stock_key("u1", "d1")] = stock;

  auto read = world_from_json(nlohmann::json::parse(world_to_json(world).dump()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->key_packages, world.key_packages);
  EXPECT_EQ(unclaimed_in_suite(read->key_packages.at("u1:d1"), 82), 1u);
  EXPECT_TRUE(has_last_resort_in_suite(read->key_packages.at("u1:d1"), 82));
  EXPECT_FALSE(has_last_resort_in_suite(read->key_packages.at("u1:d1"), 1));
}

}  // namespace
}  // namespace venlox::testbed
