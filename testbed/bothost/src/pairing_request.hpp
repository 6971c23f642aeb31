#pragma once
// A pairing request as a bot host opens it: fresh keys for the device (its request-signing
// ML-DSA-44 pair, its X25519 ephemeral key and, in the post-quantum form, an ML-KEM-768 key
// whose commitment both ids carry), a new account identity for a new bot, the App it runs,
// and the eight-character code derived from the request exactly as the admin's client
// derives it.
#include <filesystem>
#include <optional>
#include <string>

#include "host_world.hpp"
#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/core/error.hpp"

namespace venlox::bothost {

// An App of testdata/bots/: its manifest text and the SHA-256 hex of its artifact file.
struct AppArtifact {
  std::string name;
  std::string manifest;
  std::string app_hash;
};
// Reads <apps_dir>/<name>/venlox-app.json. The name is one plain folder name (letters,
// digits, "-", "_"): nothing outside the folder is read.
core::CoreResult<AppArtifact> load_app(const std::filesystem::path& apps_dir, std::string_view name);

// What the control port asks for.
struct PairingAsk {
  std::string app = "echo";
  std::optional<std::string> target_bot;  // a further host of this bot; none: a new bot
  bool pq = false;
  bool development = false;  // the App names a developer key
  bool no_app = false;       // an old bot program that says nothing of its App
};

// The developer key an App is said to be signed with when the ask wants one.
std::string development_key_of(const AppArtifact& app);

struct OpenedPairing {
  BotRecord record;                 // the keys, ids and code, stage open
  core::BotPairingOpenRequest body;  // what goes to the service
};

// Makes the keys and the request. `account_seed` is the seed of the bot's account when the
// host runs that bot already (a further host of it); a new bot gets a new one.
core::CoreResult<OpenedPairing> make_pairing(const PairingAsk& ask, const AppArtifact& app,
                                             std::optional<std::string> account_seed,
                                             std::optional<std::string> account_id_pub);

}  // namespace venlox::bothost
