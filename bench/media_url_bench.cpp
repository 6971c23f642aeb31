// get_media_url of a 20 MiB attachment through the testbed's object store on loopback: cold
// (presign, GET, open, re-encrypt into the media cache; goal under 1 s) and cached (one
// header check and a touch; goal under 2 ms).
#include <benchmark/benchmark.h>

#include "bench_signed_in.hpp"
#include "store_fixture.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/engine/attachments/media_url.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace media_url_bench {

namespace {

using namespace venlox;
namespace att = engine::attachments;

const std::string kMediaConversation = "c1";
const std::string kMediaMessage = "01HZY3K8Q4W5E6R7T8Y9ZMEDIA";
constexpr std::int64_t kMediaBytes = 20 * 1024 * 1024;

// u1 alone in c1 with the store beside the testbed, one 20 MiB attachment uploaded and the
// media cache and server slots filled as an unlock leaves them.
struct MediaOwner {
  std::unique_ptr<store::testing::InProcessStore> store;
  std::unique_ptr<bench::SignedInBenchSession> owner;
  att::MediaRef ref;
  std::filesystem::path cache_root;

  MediaOwner() {
    owner = std::make_unique<bench::SignedInBenchSession>(
        "media-url", 2, 4, [this](bench::BenchSession& b, core::AppConfig& config) {
          store = std::make_unique<store::testing::InProcessStore>(b.testbed.dir() / "state");
          config.storage_endpoint = testbed::store_origin(store->port());
        });
    nlohmann::json world;
    world["conversations"] = nlohmann::json::array(
        {{{"id", kMediaConversation},
          {"kind", "group"},
          {"roster", {{{"user_id", bench::SignedInBenchSession::kUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}});
    owner->sign_in(world);
    auto state = owner->session->state_handle();
    if (!owner->run(engine::mls::init_mls_group(state, kMediaConversation, bench::SignedInBenchSession::kUser))) std::abort();
    owner->testbed.on_server_thread([&](testbed::Server& s) { s.state().deployment.attachments_shared = false; });
    if (!owner->db().execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data) "
                             "VALUES (?1, 0, 'clip.mp4', 'video/mp4', randomblob(?2))",
                             {kMediaMessage, kMediaBytes}))
      std::abort();
    auto rows = engine::outbox::read_outbox_attachment_rows(owner->db(), kMediaMessage);
    if (!rows || rows->empty()) std::abort();
    att::UploadRequest request{.message_id = kMediaMessage,
                               .index = 0,
                               .row = rows->front(),
                               .scope = engine::file_keys::UploadKeyScope::conversation(kMediaConversation)};
    auto uploaded = owner->run(att::upload_attachment_stream(state, std::move(request)));
    if (!uploaded) std::abort();
    ref = att::MediaRef{.object_key = uploaded->key,
                        .hash = uploaded->content_hash,
                        .content_type = "video/mp4",
                        .sha256 = uploaded->sha256,
                        .scope = att::ConversationKeyScope{kMediaConversation, static_cast<std::uint64_t>(uploaded->key_version)}};
    cache_root = owner->session->state().paths().server_data_dir() / "media-cache";
    core::set_media_cache_dir(state->process().startup(), cache_root);
    owner->run(state->account().media_token.set(std::string(64, 'a')));
    owner->run(core::media_server_slots(*state)->port.set(std::uint16_t{4321}));
  }
  ~MediaOwner() { owner.reset(); }

  std::string url() {
    auto address = owner->run(att::get_media_url(owner->session->state_handle(), ref));
    if (!address || address->empty()) std::abort();
    return *address;
  }
  void forget_cached() {
    std::error_code ignored;
    std::filesystem::remove_all(cache_root, ignored);
  }
};

void BM_ColdMediaUrlOf20MiB(benchmark::State& state) {
  MediaOwner fixture;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.forget_cached();
    state.ResumeTiming();
    benchmark::DoNotOptimize(fixture.url());
  }
  state.SetBytesProcessed(state.iterations() * kMediaBytes);
}

void BM_CachedMediaUrl(benchmark::State& state) {
  MediaOwner fixture;
  fixture.url();
  for (auto _ : state) benchmark::DoNotOptimize(fixture.url());
}

BENCHMARK(BM_ColdMediaUrlOf20MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CachedMediaUrl)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

}  // namespace media_url_bench
