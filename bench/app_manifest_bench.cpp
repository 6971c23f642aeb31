// Reading, validating and hashing a 4 KB App manifest of 25 commands, and decoding a message
// origin at its 2,048-byte bound (goals: under 100 µs and under 20 µs).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "venlox/app_manifest/app_hash.hpp"
#include "venlox/app_manifest/origin.hpp"
#include "venlox/app_manifest/validation.hpp"

namespace app_manifest_bench {

namespace {

using namespace venlox::app_manifest;

// A valid manifest of 25 commands, padded with longer descriptions to about 4 KB.
std::string make_manifest() {
  std::string commands;
  for (int i = 0; i < 25; ++i) {
    if (i > 0) commands += ",\n    ";
    commands += fmt::format(R"({{"name":"command-{:02}","description":"Runs step {} of the release checklist for the team",)"
                            R"("arg_hint":"<target> [--dry-run]","request":{}}})",
                            i, i, i % 5 == 0 ? "true" : "false");
  }
  return fmt::format(R"({{
  "$schema": "https://example.test/venlox-app.schema.json",
  "name": "release-helper",
  "version": "2.4.1",
  "description": "Keeps the release checklist of a team and posts reminders",
  "triggers": ["commands", "requests", "mentions", "schedule"],
  "read": {{"channels": ["#releases", "#General", "ops"], "history": 30, "events": ["created", "edited"]}},
  "actions": ["post", "reply", "react", "edit_own"],
  "state": {{"quota": 1048576}},
  "egress": ["api.example", "ci.example", "status.example"],
  "commands": [
    {}
  ],
  "schedules": [{{"name": "nightly", "every": 86400, "offset": 3600}}, {{"name": "hourly", "every": 3600}}]
}})",
                     commands);
}

// An origin of exactly 2,048 bytes: twelve reactions, and an author name filling the rest.
std::string make_origin() {
  MessageOrigin origin;
  origin.source = "discord";
  origin.author_id = "123456789012345678";
  origin.author_name = "Ada";
  origin.author_username = "ada";
  origin.message_id = "223456789012345678";
  origin.sent_at = 1'700'000'000'000;
  origin.edited_at = 1'700'000'100'000;
  origin.reply_to = "123456789012345670";
  origin.thread_parent = "123456789012345600";
  for (int i = 0; i < 12; ++i) origin.reactions.push_back({fmt::format("reaction-name-{:02}-{}", i, std::string(30, 'r')), 3});
  std::string text = encode_message_origin(origin);
  // Pad with a key the record does not know, which the decoder must still read past.
  text.pop_back();
  text += R"(,"extra":")";
  text += std::string(2048 - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

void BM_AppManifestParseAndHash(benchmark::State& state) {
  const std::string manifest = make_manifest();
  if (!parse_manifest(manifest) || !compute_manifest_hash(manifest)) state.SkipWithError("the manifest does not pass");
  for (auto _ : state) {
    auto parsed = parse_manifest(manifest);
    auto digest = compute_manifest_hash(manifest);
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["bytes"] = static_cast<double>(manifest.size());
}
BENCHMARK(BM_AppManifestParseAndHash)->Unit(benchmark::kMicrosecond);

void BM_AppManifestDecodeOrigin(benchmark::State& state) {
  const std::string origin = make_origin();
  if (origin.size() != 2048 || !decode_message_origin(origin)) state.SkipWithError("the origin does not decode");
  for (auto _ : state) {
    auto decoded = decode_message_origin(origin);
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["bytes"] = static_cast<double>(origin.size());
}
BENCHMARK(BM_AppManifestDecodeOrigin)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace app_manifest_bench
