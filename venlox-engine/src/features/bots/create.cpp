/*
 * Creates a bot in a group from a pairing code and brings its device into the group. create_bot
 * runs the whole path: it looks the code up again, holds the App to the hashes and grants in the
 * input, posts the creation, submits the App approval, waits for the join, then reads the bot back
 * for its summary. The checks come before the post because nothing here takes a creation back. The
 * wait is split in two: wait_and_join holds the loop and reaches the service, the clock and the
 * timer only through JoinSteps, which device_join_steps fills in.
 */
#include "venlox/engine/bots/create.hpp"

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/app_manifest/app_hash.hpp"
#include "venlox/app_manifest/grants.hpp"
#include "venlox/app_manifest/validation.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/engine/bots/approve.hpp"
#include "venlox/engine/bots/pairing.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::bots {

namespace {

namespace asio = boost::asio;
using api::WireField;
using api::field;
using core::CoreError;
using core::CoreResult;

constexpr WireField<CreateBotInput> kCreateInputFields[] = {
    field<&CreateBotInput::groupId>("groupId"),         field<&CreateBotInput::code>("code"),
    field<&CreateBotInput::displayName>("displayName"), field<&CreateBotInput::appHash>("appHash"),
    field<&CreateBotInput::manifestHash>("manifestHash"), field<&CreateBotInput::grants>("grants")};
// Input may be an object or an array. An array carries no keys, so the order of kCreateInputFields
// is then all that tells one value from another; keep it stable.
constexpr api::WireRecord<CreateBotInput> kCreateInput{"struct CreateBotInput", kCreateInputFields,
                                                       api::WireForms::object_or_array};

// Cuts ASCII blanks from both ends and keeps those inside. For "  Bob \n", first is 2 and last is
// 4, so substr(2, 3) gives "Bob". Text that is blank throughout gives an empty string.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::string();
  const auto last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

// Both ids must match in the same pair; the right user with another device does not count.
bool listed_pair(const std::vector<core::DevicePair>& pairs, std::string_view user_id, std::string_view device_id) {
  return std::ranges::any_of(
      pairs, [&](const core::DevicePair& pair) { return pair.user_id == user_id && pair.device_id == device_id; });
}

// The device's own steps: the service's key-package read, the group's reconcile, the steady
// clock and a timer.
JoinSteps device_join_steps(std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id,
                            std::string bot_user_id) {
  JoinSteps steps;
  // A coroutine lambda reads its captures from the closure, not from its own frame, so the closure
  // must outlive the await. wait_and_join sees to this by holding its JoinSteps by value.
  steps.read_pairs = [state, bot_user_id]() -> asio::awaitable<CoreResult<std::vector<core::DevicePair>>> {
    auto read_call = core::ds_read_key_packages(
        state, core::KeyPackagesRequest{.count_for_ciphersuite = std::nullopt,
                                        .pairs_for_user_ids = {bot_user_id},
                                        .pairs_ciphersuite = std::nullopt});
    auto answer = co_await std::move(read_call);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->pairs);
  };
  steps.reconcile = [state, group_id, user_id]() -> asio::awaitable<CoreResult<mls::ReconcileOutcome>> {
    auto reconcile_call = catch_up_and_reconcile_group(state, group_id, user_id);
    co_return co_await std::move(reconcile_call);
  };
  steps.now = [] { return JoinSteps::Clock::now(); };
  steps.log = [](std::string line) { core::diag_log(line); };
  steps.pause = [](JoinSteps::Clock::duration delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // The error goes into a local instead of being thrown, so a wait that is cut short just
    // returns and the join loop goes on to its next step.
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  return steps;
}

}  // namespace

// The tag argument holds no data; it only selects the overload for CreateBotInput. The returned
// record has static storage, so the reference stays valid.
const api::WireRecord<CreateBotInput>& wire_record(std::type_identity<CreateBotInput>) { return kCreateInput; }

std::expected<CreateBotInput, std::string> read_create_bot_input(const api::JsonValue& value) {
  auto input = api::read_wire<CreateBotInput>(value);
  if (!input) return std::unexpected(std::move(input.error().message));
  return std::move(*input);
}

// Turns the service's answer into the new bot's ids or an error. 409 is tested first, so it gets
// its own error code and its body is dropped; any other status outside 200 to 299 is reported with
// its body text.
CoreResult<CreatedBot> created_bot_from_answer(std::uint16_t status, std::string_view body) {
  if (status == 409) return std::unexpected(bot_error("pairing_request_expired", "the pairing request is no longer open"));
  if (status < 200 || status > 299) {
    return std::unexpected(CoreError::message("create bot (" + core::http_status_text(status) + "): " + std::string(body)));
  }
  auto created = core::read_bot_created(body);
  if (!created) return std::unexpected(core::ds_decode_error(core::kBotsCreatePath, created.error()));
  // A full group is reported inside a 2xx answer, so the status alone does not prove that a bot
  // was made. The dereferences here and below rely on read_bot_created supplying the limit in this
  // case and both ids otherwise.
  if (created->status == core::BotCreatedStatus::limit_reached) {
    return std::unexpected(
        bot_error("bot_cap_reached", "this group already has " + std::to_string(*created->limit) + " bots"));
  }
  return CreatedBot{.bot_user_id = *created->bot_user_id, .device_id = *created->device_id};
}

// Builds log text such as "[u1:d1, u2:d2]", or "[]" when the reconcile added nobody.
std::string added_members_text(const mls::ReconcileOutcome& outcome) {
  std::string out = "[";
  for (std::size_t i = 0; i < outcome.added.size(); ++i) {
    if (i > 0) out += ", ";
    out += outcome.added[i].user_id + ":" + outcome.added[i].device_id;
  }
  return out + "]";
}

// Polls until the bot's device is among the published pairs, then reconciles the group once. It
// returns nothing: a failed read, a missed deadline and a failed reconcile are only logged, so the
// caller cannot tell whether the bot joined.
asio::awaitable<void> wait_and_join(JoinSteps steps, std::string group_id, std::string bot_user_id,
                                    std::string bot_device_id) {
  const JoinSteps::Clock::time_point deadline = steps.now() + kJoinDeadline;
  JoinSteps::Clock::duration delay = kJoinFirstPause;
  for (;;) {
    // The read comes before the deadline test, so at least one is made however short the deadline.
    // A failed read counts as "not there yet" and is tried again after the pause.
    auto read_call = steps.read_pairs();
    auto pairs = co_await std::move(read_call);
    if (!pairs) {
      steps.log(fmt::format("[bots] reading the new bot's key packages failed: {}", pairs.error().display()));
    } else if (listed_pair(*pairs, bot_user_id, bot_device_id)) {
      break;
    }
    // A pause that would end at or after the deadline is not taken, nor shortened to fit.
    if (steps.now() + delay >= deadline) {
      steps.log(fmt::format("[bots] bot {}'s host has not published key packages yet; it will join by itself", bot_user_id));
      co_return;
    }
    auto pause_call = steps.pause(delay);
    co_await std::move(pause_call);
    // Pauses double up to the cap: a first pause of 1s with a cap of 5s would give 1, 2, 4, 5, 5.
    // The explicit template argument lets both operands convert to the clock's own duration type.
    delay = std::min<JoinSteps::Clock::duration>(delay * 2, kJoinLongestPause);
  }
  auto reconcile_call = steps.reconcile();
  auto reconciled = co_await std::move(reconcile_call);
  if (reconciled) {
    steps.log(fmt::format("[bots] added bot {}: {}", bot_user_id, added_members_text(*reconciled)));
  } else {
    steps.log(fmt::format("[bots] adding bot {} to {} failed (the sweep retries): {}", bot_user_id, group_id,
                    reconciled.error().display()));
  }
}

asio::awaitable<void> join_new_bot(std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id,
                                   std::string bot_user_id, std::string bot_device_id) {
  // The ids are copied into the steps here because the next line moves the same strings into
  // wait_and_join.
  JoinSteps steps = device_join_steps(std::move(state), group_id, std::move(user_id), bot_user_id);
  auto wait_call = wait_and_join(std::move(steps), std::move(group_id), std::move(bot_user_id), std::move(bot_device_id));
  co_await std::move(wait_call);
}

asio::awaitable<CoreResult<BotSummary>> create_bot(std::shared_ptr<core::AppState> state, CreateBotInput input) {
  // The code is looked up afresh instead of relying on an earlier preview, so expiry, target and
  // App are checked as they stand now.
  auto pairing_call = check_new_bot_pairing(state, input.groupId, input.code);
  auto pairing = co_await std::move(pairing_call);
  if (!pairing) co_return std::unexpected(std::move(pairing.error()));
  // This refers into pairing, which must stay in place until the approval below has read the App.
  const core::PairingApp& app = pairing->app;
  const auto digest = manifest::compute_manifest_hash(app.manifest);
  if (!digest) co_return std::unexpected(CoreError::message(digest.error().text()));
  const std::string manifest_hash = manifest::digest_hex(*digest);
  // The page's hashes, compared exactly: an App that changed since the review is not the one
  // the admin agreed to.
  if (app.app_hash != input.appHash || manifest_hash != input.manifestHash) {
    co_return std::unexpected(app_approval_changed_error());
  }
  auto parsed = manifest::parse_manifest(app.manifest);
  if (!parsed) co_return std::unexpected(CoreError::message(parsed.error().text()));
  // The normalized grants are both the ones checked against the manifest and the ones sent for
  // approval, so the two cannot differ.
  manifest::AdminGrants grants = manifest::normalize_grants(std::move(input.grants));
  if (auto within = manifest::check_grants_within_manifest(grants, *parsed); !within) {
    co_return std::unexpected(CoreError::message(within.error().text()));
  }
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));

  const core::CreateBotRequest request{.group_id = input.groupId,
                                       .request_id = pairing->lookup.request.request_id,
                                       .ephemeral_pub = pairing->lookup.request.ephemeral_pub,
                                       .name = trimmed(input.displayName),
                                       .description = std::nullopt,
                                       .user_id = *user_id};
  auto body = core::write_request_body(api::to_wire_json(request), "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A creation is a write the transport never sends twice: a second one could make a second bot.
  auto post_call = core::ds_post(std::move(*body), state, std::string(core::kBotsCreatePath), core::RequestClass::Write);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  std::string answer_text;
  if (response->body) {
    auto bytes = co_await core::net::read_body(*response->body);
    if (bytes) {
      // An unreadable body matters only on a 2xx status, where the ids are needed. On other
      // statuses answer_text stays empty and the status still decides the error.
      answer_text = text::utf8_lossy(*bytes);
    } else if (response->status >= 200 && response->status <= 299) {
      co_return std::unexpected(core::ds_decode_error(core::kBotsCreatePath, core::kBodyDecodingError));
    }
  }
  auto created = created_bot_from_answer(response->status, answer_text);
  if (!created) co_return std::unexpected(std::move(created.error()));

  AppApprovalValues values{.group_id = input.groupId,
                           .bot_user_id = created->bot_user_id,
                           .manifest_hash = manifest_hash,
                           .grants = std::move(grants),
                           .seq = 1};
  // The approval names either the developer key or the exact App hash with its source, not both.
  // Without a key, auto_update is set to false explicitly.
  if (app.developer_key) {
    values.developer_key = app.developer_key;
  } else {
    values.app_hash = app.app_hash;
    values.source = app.source;
    values.auto_update = false;
  }
  // The bot already exists by now, so a failure here says that it was added and what is left to
  // do. This return also skips the join below.
  auto approve_call = submit_app_approval(state, std::move(values), app.manifest);
  if (auto approved = co_await std::move(approve_call); !approved) {
    co_return std::unexpected(bot_error("bot_app_not_approved", "the bot was added, but approving its App failed (" +
                                                                    approved.error().display() +
                                                                    "); approve it on the bot's page"));
  }
  // The caller gets its answer only once the join has finished or been given up, and neither
  // outcome fails the creation.
  auto join_call = join_new_bot(state, input.groupId, *user_id, created->bot_user_id, created->device_id);
  co_await std::move(join_call);

  auto list_call = read_group_bots(state, input.groupId);
  auto listed = co_await std::move(list_call);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto bot = take_bot_by_user_id(std::move(listed->bots), created->bot_user_id);
  if (!bot) co_return std::unexpected(CoreError::message("the bot was created but is not listed"));
  co_return bot_summary_from_wire(input.groupId, *bot);
}

}  // namespace venlox::engine::bots
