/*
 * Builds this device's MLS key packages, publishes them and keeps the service's stock topped up.
 * Packages are built one by one under the database lock and encoded for the wire. Rotation
 * publishes a full new set and then clears the owed marker; replenishing asks for the stock first
 * and publishes the shortfall. Work tied to an unlock compares a generation number and stops once
 * that number has changed.
 */
#include "venlox/engine/mls/key_packages.hpp"

#include <fmt/core.h>

#include <grovekit/key_package.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

constexpr std::string_view kStandDown = "the unlock this work belongs to has ended; standing down";

CoreError stand_down() { return CoreError::message(std::string(kStandDown)); }

// Any change of the counter ends the work, so a database opened again under a new number is not
// mistaken for the old one.
bool unlock_ended(core::AppState& state, std::uint64_t expected_generation) {
  return state.db_generation().load() != expected_generation;
}

// Builds `count` packages one after another; the first error ends the run (the bundles
// already stored stay).
asio::awaitable<CoreResult<std::vector<core::PublishedKeyPackage>>> build_entries(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id,
    std::optional<std::uint64_t> expected_generation, std::int64_t count, bool last_resort) {
  // A count of zero gives an empty list, which replenish_key_packages relies on when just the
  // last-resort package is lacking.
  std::vector<core::PublishedKeyPackage> entries;
  for (std::int64_t i = 0; i < count; ++i) {
    auto build_call = build_one_key_package(state, user_id, device_id, expected_generation, core::kKeyPackageSuite,
                                            last_resort);
    auto built = co_await std::move(build_call);
    if (!built) co_return std::unexpected(std::move(built.error()));
    entries.push_back(published_entry(*built, last_resort));
  }
  co_return entries;
}

}  // namespace

// Works on the connection over several steps, so the caller has to hold the database lock, as
// build_one_key_package does.
CoreResult<BuiltKeyPackage> build_key_package(core::db::Connection& db, core::SignerCache& signers,
                                              std::string_view user_id, std::string_view device_id,
                                              std::uint16_t suite_code, bool last_resort) {
  auto suite = grovekit::ciphersuite_from_u16(suite_code);
  if (!suite) {
    return std::unexpected(CoreError::message(fmt::format(
        "kp build: Ciphersuite {:#06x} is not supported by the crypto provider.", suite_code)));
  }
  auto identity = device_signing_identity(db, signers, user_id, device_id, *suite);
  if (!identity) return std::unexpected(std::move(identity.error()));
  grovekit::CredentialWithKey credential{identity->credential, identity->signature_key};
  grovekit::KeyPackageOptions options;
  options.last_resort = last_resort;
  // Through this adapter the library stores the package's private part in the same database;
  // without it a Welcome for the package could not be opened.
  MlsKvStorage storage(db);
  auto built = grovekit::build_key_package(*suite, identity->signer, credential, options, storage);
  if (!built) return std::unexpected(CoreError::message(fmt::format("kp build: {}", built.error().message())));
  auto reference = grovekit::key_package_reference(built->key_package);
  if (!reference) {
    return std::unexpected(CoreError::message(fmt::format("kp hash_ref: {}", reference.error().message())));
  }
  // Kept after the package is used up, so a Welcome made for it is still known as this
  // device's own (welcome intake acknowledges only those).
  if (auto kept = db.execute("INSERT OR IGNORE INTO own_key_package (ref) VALUES (?1)", {core::db::Blob{*reference}});
      !kept) {
    return std::unexpected(CoreError::message(fmt::format("kp remember: {}", kept.error().display())));
  }
  auto encoded = grovekit::encode_with([&](grovekit::Writer& w) { grovekit::write_key_package(w, built->key_package); });
  if (!encoded) return std::unexpected(CoreError::message(fmt::format("kp serialize: {}", encoded.error().display())));
  // The reference goes out as hex, the package as raw wire bytes that published_entry turns into
  // base64.
  return BuiltKeyPackage{api::hex_encode(*reference), crypto::Bytes(encoded->begin(), encoded->end())};
}

asio::awaitable<CoreResult<BuiltKeyPackage>> build_one_key_package(std::shared_ptr<core::AppState> state,
                                                                   std::string user_id, std::string device_id,
                                                                   std::optional<std::uint64_t> expected_generation,
                                                                   std::uint16_t suite, bool last_resort) {
  // The lock is taken for one package and released when that is done, so a long run does not block
  // other database work throughout.
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  // Checked after the wait for the lock, because the unlock may have ended meanwhile. Without an
  // expected generation this check is skipped, and a closed database shows up as NotSignedIn.
  if (expected_generation && unlock_ended(*state, *expected_generation)) co_return std::unexpected(stand_down());
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return build_key_package(*slot.connection, state->ds().signers, user_id, device_id, suite, last_resort);
}

core::PublishedKeyPackage published_entry(const BuiltKeyPackage& built, bool last_resort) {
  core::PublishedKeyPackage entry;
  entry.ref_hash = built.ref_hex;
  entry.key_package = api::base64_encode(built.key_package);
  // The suite is this constant and not read from `built`, so the entry is right just for packages
  // built with that suite.
  entry.ciphersuite = core::kKeyPackageSuite;
  if (last_resort) entry.last_resort = true;
  return entry;
}

bool is_key_package_rotation_owed(core::db::Connection* db) {
  // Without a connection the marker cannot be read, and a rotation is taken as owed. With one, an
  // existing row answers yes whatever its value, and a failed query answers no.
  if (db == nullptr) return true;
  auto row = db->query_optional_integer("SELECT 1 FROM kv WHERE key = ?1", {std::string(kRotationOwedKey)});
  return row && row->has_value();
}

asio::awaitable<CoreResult<void>> rotate_key_packages(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      std::string device_id,
                                                      std::optional<std::uint64_t> expected_generation) {
  // Fixes the generation at the start when the caller gave none, so the later checks have
  // something to compare with.
  const std::uint64_t generation = expected_generation.value_or(state->db_generation().load());
  auto ordinary_call = build_entries(state, user_id, device_id, generation, kUnclaimedKeyPackageTarget, false);
  auto packages = co_await std::move(ordinary_call);
  if (!packages) co_return std::unexpected(std::move(packages.error()));
  auto last_resort_call = build_entries(state, user_id, device_id, generation, 1, true);
  auto last_resort = co_await std::move(last_resort_call);
  if (!last_resort) co_return std::unexpected(std::move(last_resort.error()));
  // A successful run with a count of 1 holds exactly one entry, so front() is valid.
  packages->push_back(std::move(last_resort->front()));
  // Asked again here so that packages of an unlock that ended during the build are not sent.
  if (unlock_ended(*state, generation)) co_return std::unexpected(stand_down());

  core::PublishKeyPackagesRequest body{device_id, std::move(*packages), user_id};
  auto publish_call = core::ds_publish_key_packages(state, std::string(core::kReplenishKeyPackagesPath),
                                                    std::move(body));
  auto published = co_await std::move(publish_call);
  if (!published) co_return std::unexpected(std::move(published.error()));

  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  // The publish was a further wait. By now the slot may hold the database of a different unlock,
  // whose own marker must not be deleted.
  if (unlock_ended(*state, generation)) co_return std::unexpected(stand_down());
  if (slot.connection) {
    // A marker that cannot be deleted stays owed; the next unlock rotates once more.
    (void)slot.connection->execute("DELETE FROM kv WHERE key = ?1", {std::string(kRotationOwedKey)});
  }
  co_return CoreResult<void>{};
}

StockShortfall stock_shortfall(const core::KeyPackagesResponse& stock) {
  StockShortfall out;
  // An answer without a count is read as zero, which asks for the full target. If the target were
  // 50, a stock of 47 would give 3 missing and a stock of 60 would give 0.
  out.unclaimed = stock.unclaimed.value_or(0);
  out.missing = std::max<std::int64_t>(kUnclaimedKeyPackageTarget - out.unclaimed, 0);
  // A service that does not report on the last-resort package is not taken to lack one.
  out.last_resort_needed = stock.has_last_resort.has_value() && !*stock.has_last_resort;
  return out;
}

asio::awaitable<CoreResult<void>> replenish_key_packages(std::shared_ptr<core::AppState> state, std::string user_id,
                                                         std::string device_id) {
  // While one run is in progress, a second caller returns at once with success instead of queueing
  // to do the same work.
  auto gate = state->welcomes().key_package_gate.try_lock();
  if (!gate) co_return CoreResult<void>{};
  // Held from the count to the publish; otherwise another user of the state lock could count the
  // same shortfall and both would fill it.
  auto lock_call = acquire_state_lock(*state);
  auto state_lock = co_await std::move(lock_call);
  if (!state_lock) co_return std::unexpected(std::move(state_lock.error()));

  core::KeyPackagesRequest question;
  question.count_for_ciphersuite = core::kKeyPackageSuite;
  auto read_call = core::ds_read_key_packages(state, std::move(question));
  auto stock = co_await std::move(read_call);
  if (!stock) co_return std::unexpected(std::move(stock.error()));
  const StockShortfall shortfall = stock_shortfall(*stock);
  if (shortfall.missing == 0 && !shortfall.last_resort_needed) co_return CoreResult<void>{};
  core::diag_log(fmt::format("[mls] replenish: {} unclaimed KPs, publishing {} more{}", shortfall.unclaimed,
                             shortfall.missing, shortfall.last_resort_needed ? " and a last-resort package" : ""));

  auto ordinary_call = build_entries(state, user_id, device_id, std::nullopt, shortfall.missing, false);
  auto packages = co_await std::move(ordinary_call);
  if (!packages) co_return std::unexpected(std::move(packages.error()));
  if (shortfall.last_resort_needed) {
    auto last_resort_call = build_entries(state, user_id, device_id, std::nullopt, 1, true);
    auto last_resort = co_await std::move(last_resort_call);
    if (!last_resort) co_return std::unexpected(std::move(last_resort.error()));
    packages->push_back(std::move(last_resort->front()));
  }
  core::PublishKeyPackagesRequest body{device_id, std::move(*packages), user_id};
  auto publish_call = core::ds_publish_key_packages(state, std::string(core::kPublishKeyPackagesPath),
                                                    std::move(body));
  co_return co_await std::move(publish_call);
}

}  // namespace venlox::engine::mls
