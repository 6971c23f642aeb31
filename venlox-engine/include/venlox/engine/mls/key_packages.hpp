#pragma once
// This device's key packages: building one (its private half, the bundle, stays in the
// account database until a Welcome uses it), the full rotation that replaces the published
// stock after a fresh or lost store, and the top-up that keeps at least five unclaimed
// packages and a last-resort one published.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// How many unclaimed packages the published stock keeps.
inline constexpr std::int64_t kUnclaimedKeyPackageTarget = 5;
inline constexpr std::string_view kRotationOwedKey = "key_package_rotation_owed";

struct BuiltKeyPackage {
  std::string ref_hex;             // the hash reference, lowercase hex
  crypto::Bytes key_package;       // its TLS encoding
};

// Builds one key package of (user, device) in `suite` and stores its bundle. Runs while the
// caller holds the database slot. Errors: the signer's, "kp build: ..", "kp hash_ref: ..",
// "kp serialize: ..".
core::CoreResult<BuiltKeyPackage> build_key_package(core::db::Connection& db, core::SignerCache& signers,
                                                    std::string_view user_id, std::string_view device_id,
                                                    std::uint16_t suite, bool last_resort);

// The same under the database slot, for the unlock of `expected_generation` when given:
// "the unlock this work belongs to has ended; standing down" when another unlock has
// happened since, not_signed_in with no database open.
boost::asio::awaitable<core::CoreResult<BuiltKeyPackage>> build_one_key_package(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id,
    std::optional<std::uint64_t> expected_generation, std::uint16_t suite, bool last_resort);

// The published entry of a built package (suite 82).
core::PublishedKeyPackage published_entry(const BuiltKeyPackage& built, bool last_resort);

// Whether the database records a rotation as owed; with no database open it counts as owed
// and a failed read as not owed.
bool is_key_package_rotation_owed(core::db::Connection* db);

// The full rotation: five packages and a last-resort one replace the published stock, then
// the owed marker is deleted. Every step stands down when the unlock of
// `expected_generation` (none: the current one) has ended. A failure leaves the marker.
boost::asio::awaitable<core::CoreResult<void>> rotate_key_packages(std::shared_ptr<core::AppState> state,
                                                                   std::string user_id, std::string device_id,
                                                                   std::optional<std::uint64_t> expected_generation);

// The top-up: when the key-package gate is free, under the state lock, reads the stock and
// publishes what is missing of the five unclaimed packages and the last-resort one (logging
// "[mls] replenish: ..."). A busy gate is success with nothing done.
boost::asio::awaitable<core::CoreResult<void>> replenish_key_packages(std::shared_ptr<core::AppState> state,
                                                                      std::string user_id, std::string device_id);

// What the top-up publishes for a stock answer: how many ordinary packages, and whether a
// last-resort one is needed.
struct StockShortfall {
  std::int64_t unclaimed = 0;
  std::int64_t missing = 0;
  bool last_resort_needed = false;
  friend bool operator==(const StockShortfall&, const StockShortfall&) = default;
};
StockShortfall stock_shortfall(const core::KeyPackagesResponse& stock);

}  // namespace venlox::engine::mls
