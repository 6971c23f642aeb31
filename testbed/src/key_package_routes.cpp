// Key packages: a device publishes its own (appended, or replacing its whole stock), reads
// how many of its own are left and which devices of some users hold any, and claims one of
// another device's. Every published package is decoded and must match its entry: the hash
// reference, the suite, and a credential naming the publishing device.
#include <algorithm>

#include <fmt/core.h>

#include <grovekit/key_package.hpp>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

using api::Absent;
using api::field;

// Both lists may be absent from a stored stock, as a device can hold one kind of package without
// the other.
constexpr api::WireField<DsKeyPackageStock> kStockFields[] = {
    field<&DsKeyPackageStock::user_id>("user_id"), field<&DsKeyPackageStock::device_id>("device_id"),
    field<&DsKeyPackageStock::unclaimed>("unclaimed", Absent::or_default),
    field<&DsKeyPackageStock::last_resort>("last_resort", Absent::or_default)};
constexpr api::WireRecord<DsKeyPackageStock> kStock{"struct DsKeyPackageStock", kStockFields};

// An entry that names no suite matches none.
bool in_suite(const core::PublishedKeyPackage& package, std::int64_t suite) {
  return package.ciphersuite && *package.ciphersuite == suite;
}

// Why a published entry does not match its package; none when it does.
std::optional<std::string> check_published(const core::PublishedKeyPackage& entry, const DsCaller& caller) {
  auto bytes = api::base64_decode(entry.key_package);
  if (!bytes) return "key_package is not standard base64";
  auto package = grovekit::decode_exact_with(grovekit::ByteView(bytes->data(), bytes->size()),
                                             [](grovekit::Reader& r) { return grovekit::read_key_package(r); });
  if (!package) return fmt::format("key_package does not decode: {}", package.error().display());
  auto reference = grovekit::key_package_reference(*package);
  // The reference is computed afresh from the decoded package and compared as text, so ref_hash
  // must be spelled exactly as hex_encode writes it.
  if (!reference || api::hex_encode(*reference) != entry.ref_hash) return "ref_hash is not the package's reference";
  if (!entry.ciphersuite || *entry.ciphersuite != static_cast<std::int64_t>(package->tbs.cipher_suite)) {
    return "ciphersuite is not the package's suite";
  }
  const auto& identity = package->tbs.leaf_node.payload.credential.serialized_credential_content;
  // The credential's bytes must equal the stock key, such as "u1:d2" for user u1 on device d2.
  if (std::string(identity.begin(), identity.end()) != key_package_stock_key(caller.user_id, caller.device_id)) {
    return "the package's credential does not name the signing device";
  }
  return std::nullopt;
}

// Every entry is checked before the caller files any of them, so one bad package refuses the whole
// request and leaves the stock untouched.
std::optional<Response> check_own_device(const DsCaller& caller, const core::PublishKeyPackagesRequest& body) {
  if (body.user_id != caller.user_id || body.device_id != caller.device_id) {
    return forbidden("a device publishes its own key packages");
  }
  for (const auto& entry : body.packages) {
    if (auto wrong = check_published(entry, caller)) return bad_request(*wrong);
  }
  return std::nullopt;
}

// Files each entry: a last-resort package replaces the one of its suite.
void file_packages(DsKeyPackageStock& stock, const std::vector<core::PublishedKeyPackage>& packages) {
  for (const auto& entry : packages) {
    if (entry.last_resort.value_or(false)) {
      // Erasing before adding keeps at most one last-resort package per suite. If one request
      // brings two for the same suite, the later one stays.
      std::erase_if(stock.last_resort, [&](const auto& old) { return old.ciphersuite == entry.ciphersuite; });
      stock.last_resort.push_back(entry);
    } else {
      stock.unclaimed.push_back(entry);
    }
  }
}

// Creates the stock on first use. The ids are stored in it as well as in the key, because reads
// and claims match on these fields and do not take the key apart.
DsKeyPackageStock& stock_of(DsWorld& world, const DsCaller& caller) {
  auto& stock = world.key_packages[key_package_stock_key(caller.user_id, caller.device_id)];
  stock.user_id = caller.user_id;
  stock.device_id = caller.device_id;
  return stock;
}

Response publish(const DsCaller& caller, const core::PublishKeyPackagesRequest& body, DsWorld& world) {
  // Runs before stock_of, so a refused request does not leave an empty stock behind.
  if (auto refused = check_own_device(caller, body)) return *refused;
  file_packages(stock_of(world, caller), body.packages);
  return no_content();
}

// Replaces where publish appends. An empty package list is accepted and leaves the device with
// nothing to claim.
Response replenish(const DsCaller& caller, const core::PublishKeyPackagesRequest& body, DsWorld& world) {
  if (auto refused = check_own_device(caller, body)) return *refused;
  auto& stock = stock_of(world, caller);
  stock.unclaimed.clear();
  stock.last_resort.clear();
  file_packages(stock, body.packages);
  return no_content();
}

// A device the world does not know counts as inactive, just like a revoked one.
bool device_is_active(const DsWorld& world, const std::string& user_id, const std::string& device_id) {
  auto device = world.devices.find({user_id, device_id});
  return device != world.devices.end() && !device->second.revoked;
}

// Answers two independent questions in one request: the caller's own count, when a suite is given
// for it, and the devices of the listed users that hold packages. An empty user list yields no
// pairs.
Response read_key_packages(const DsCaller& caller, const core::KeyPackagesRequest& body, const DsWorld& world) {
  core::KeyPackagesResponse answer;
  if (body.count_for_ciphersuite) {
    auto own = world.key_packages.find(key_package_stock_key(caller.user_id, caller.device_id));
    // Set before the lookup, so a device that has never published is told 0 and false.
    answer.unclaimed = 0;
    answer.has_last_resort = false;
    if (own != world.key_packages.end()) {
      answer.unclaimed = static_cast<std::int64_t>(unclaimed_in_suite(own->second, *body.count_for_ciphersuite));
      answer.has_last_resort = has_last_resort_in_suite(own->second, *body.count_for_ciphersuite);
    }
  }
  for (const auto& [key, stock] : world.key_packages) {
    if (std::find(body.pairs_for_user_ids.begin(), body.pairs_for_user_ids.end(), stock.user_id) ==
        body.pairs_for_user_ids.end()) {
      continue;
    }
    if (!device_is_active(world, stock.user_id, stock.device_id)) continue;
    // With a suite given, only packages of that suite count; without one, a package of any suite
    // is enough. A last-resort package alone makes the device a holder.
    const bool holds = body.pairs_ciphersuite
                           ? unclaimed_in_suite(stock, *body.pairs_ciphersuite) > 0 ||
                                 has_last_resort_in_suite(stock, *body.pairs_ciphersuite)
                           : !stock.unclaimed.empty() || !stock.last_resort.empty();
    if (holds) answer.pairs.push_back(core::DevicePair{stock.user_id, stock.device_id});
  }
  return record_response(answer);
}

// The stock a claim takes from: the named device's, or the first of the user's devices
// that holds a package of the suite.
DsKeyPackageStock* claimed_stock(DsWorld& world, const core::ClaimKeyPackageRequest& body, std::int64_t suite) {
  for (auto& [key, stock] : world.key_packages) {
    if (stock.user_id != body.target_user_id) continue;
    if (body.target_device_id && stock.device_id != *body.target_device_id) continue;
    if (!device_is_active(world, stock.user_id, stock.device_id)) continue;
    // Testing for a package here lets the search move on from an empty device to the user's next
    // one, and promises claim that a returned stock has something to give.
    if (unclaimed_in_suite(stock, suite) > 0 || has_last_resort_in_suite(stock, suite)) return &stock;
  }
  return nullptr;
}

// Ordinary packages go first and are used up; the last-resort one is handed out without being
// removed. With two ordinary packages and one last-resort, the first two claims take the ordinary
// ones and every later claim gets the same last-resort package, until the device publishes more.
Response claim(const DsCaller&, const core::ClaimKeyPackageRequest& body, DsWorld& world) {
  if (!body.ciphersuite) return bad_request("ciphersuite names the wanted suite");
  DsKeyPackageStock* stock = claimed_stock(world, body, *body.ciphersuite);
  if (stock == nullptr) return error_response(404, "not_found", "no key package in that suite");
  core::ClaimKeyPackageResponse answer;
  auto unclaimed = std::find_if(stock->unclaimed.begin(), stock->unclaimed.end(),
                                [&](const auto& p) { return in_suite(p, *body.ciphersuite); });
  if (unclaimed != stock->unclaimed.end()) {
    // Copied out before the erase, which invalidates the iterator.
    answer = {unclaimed->ref_hash, unclaimed->key_package};
    stock->unclaimed.erase(unclaimed);
  } else {
    // This search cannot fail: claimed_stock returned a stock with a package of the suite, and no
    // ordinary one was found.
    auto last = std::find_if(stock->last_resort.begin(), stock->last_resort.end(),
                             [&](const auto& p) { return in_suite(p, *body.ciphersuite); });
    answer = {last->ref_hash, last->key_package};
  }
  return record_response(answer);
}

}  // namespace

const api::WireRecord<DsKeyPackageStock>& wire_record(std::type_identity<DsKeyPackageStock>) { return kStock; }

// The same text is the key in the world's map and the identity expected in a package's credential,
// so changing the format changes which packages are accepted.
std::string key_package_stock_key(std::string_view user_id, std::string_view device_id) {
  return fmt::format("{}:{}", user_id, device_id);
}

// Counts ordinary packages only; the last-resort one is asked about separately, so a stock holding
// just that gives 0 here.
std::size_t unclaimed_in_suite(const DsKeyPackageStock& stock, std::int64_t suite) {
  return static_cast<std::size_t>(
      std::count_if(stock.unclaimed.begin(), stock.unclaimed.end(), [&](const auto& p) { return in_suite(p, suite); }));
}

bool has_last_resort_in_suite(const DsKeyPackageStock& stock, std::int64_t suite) {
  return std::any_of(stock.last_resort.begin(), stock.last_resort.end(),
                     [&](const auto& p) { return in_suite(p, suite); });
}

// signed_route supplies the DsCaller each handler receives, and the ownership checks in publish
// and replenish rest on it.
void register_key_package_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kPublishKeyPackagesPath), signed_route(publish));
  routes.add("POST", std::string(core::kReplenishKeyPackagesPath), signed_route(replenish));
  routes.add("POST", std::string(core::kReadKeyPackagesPath), signed_route(read_key_packages));
  routes.add("POST", std::string(core::kClaimKeyPackagePath), signed_route(claim));
}

}  // namespace venlox::testbed
