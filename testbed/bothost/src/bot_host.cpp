/*
 * Runs the pairings a bot host keeps, one coroutine loop per pairing. Each pass of step copies the
 * record and session, then does one job: poll the open pairing, bring up a session, check a host
 * approval, or run the App, which joins the group, reports its state and answers messages. The
 * loops and the outside calls share bots_, guarded by mutex_, which is released before network
 * calls. A changed record goes to the world on disk before memory, so a restart resumes from what
 * was saved. For the bridge App, a pass ends by forwarding Discord messages from the relay.
 */
#include "bot_host.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grovekit/signature.hpp>

#include "bridge_app.hpp"
#include "echo_app.hpp"
#include "host_checks.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/bot_app_records.hpp"
#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/account/identity_init.hpp"
#include "venlox/engine/bots/apps.hpp"
#include "venlox/engine/groups/membership.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/ingest_commands.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/reading/message_pages.hpp"
#include "venlox/engine/pin/unlock.hpp"

namespace venlox::bothost {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

// How long a bot's loop rests between two looks at the service: a host that polls, as the
// stand-in does, answers within about this much of a message's arrival.
constexpr auto kLoopPause = std::chrono::milliseconds(300);
// How many Discord messages the bridge App posts in one pass: with the pause between passes, at
// most a few a second, as Discord's own pace would allow.
constexpr std::size_t kForwardsPerPass = 3;
// How many of a channel's newest messages each look answers from.
constexpr std::int64_t kAnsweredWindow = 50;

// Whole seconds, cut off rather than rounded, in the unit that a record's expires_at is compared
// in.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Text that is not base64 gives an empty secret and no error here, so a bad stored value only
// shows where the bytes are used; bring_up tests for it when it reads the device key.
crypto::SecretBytes decoded_secret(const std::string& text) {
  return crypto::SecretBytes::adopt(api::base64_decode(text).value_or(crypto::Bytes()));
}

// The unsigned POST of a record, its answer decoded as `Answer`.
template <class Answer, class Body>
asio::awaitable<CoreResult<Answer>> post_plain(std::shared_ptr<core::AppState> state, std::string_view path_view,
                                               const Body& body) {
  // Copied because the path is used again after suspensions. The body is only referenced and is
  // first read when the awaitable is awaited, so a caller must keep it alive until then; both
  // callers hold it in their own frame.
  const std::string path(path_view);
  auto bytes = core::write_request_body(api::to_wire_json(body), "ds_post_plain");
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto post_call = core::ds_post_plain(std::move(*bytes), state, path);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto check_call = core::ds_response_check_status(std::move(*response), path, "ds_post_plain");
  auto checked = co_await std::move(check_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto text_call = core::read_answer_text(std::move(*checked), path);
  auto text = co_await std::move(text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return core::decode_record<Answer>(path, *text);
}

// Waits on the coroutine's own executor, so no thread is blocked meanwhile. The redirected error
// keeps a cancelled timer from throwing: the pause then simply ends early.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// A name that is neither of the first two counts as refused, so a new report state must be added
// here or it goes out as a refusal.
core::AppReportState report_state_of(std::string_view name) {
  if (name == "running") return core::AppReportState::running;
  if (name == "awaiting_approval") return core::AppReportState::awaiting_approval;
  return core::AppReportState::refused;
}


// One POST of a JSON body to the Discord relay, on the blocking pool.
asio::awaitable<CoreResult<core::net::BufferedResponse>> relay_post(std::shared_ptr<core::AppState> state, std::string url,
                                                                nlohmann::json body) {
  // The 20 seconds below bound the whole exchange. A relay that hangs therefore holds up only this
  // bot's pass, and for no longer than that.
  const std::string text = body.dump();
  core::net::HttpRequest request{.method = "POST",
                                 .url = std::move(url),
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = crypto::Bytes(text.begin(), text.end()),
                                 .overall_timeout = std::chrono::seconds(20)};
  auto client = core::net::shared_http_client(state->process().net(), nullptr);
  // The job runs on another thread, so it owns what it uses: a copy of the client pointer and the
  // moved request, rather than references into this coroutine.
  auto exchange = [client, request = std::move(request)] { return client->perform(request); };
  auto exchange_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(exchange));
  auto answer = co_await std::move(exchange_call);
  // Only a failed exchange becomes an error. An answer with status 404 or 503 is returned as a
  // success, and the callers judge the status themselves.
  if (!answer) co_return std::unexpected(CoreError::message("the relay cannot be reached: " + answer.error().display()));
  co_return std::move(*answer);
}

// What the bridge App makes of one message: a reply, or nothing to say (a command for another
// bot, or none), or a refusal for good (the relay refused the link: asking again gets the same).
struct BridgeStep {
  std::optional<std::string> reply;
  std::optional<std::string> refusal;
};

// The bridge App's answer to a setup command that names this bot: a link opened at the relay
// for the bot's installation (its user id), announced by Discord's authorisation link. The
// relay gives the same link again for the same challenge, so a host that crashed before its
// reply went out announces the link it opened. An error is worth another try (the relay or
// the service out of reach, or failing on its side).
asio::awaitable<CoreResult<BridgeStep>> bridge_answer(std::shared_ptr<core::AppState> state,
                                                                      std::filesystem::path testbed_dir,
                                                                      std::string user, std::string group,
                                                                      std::string text) {
  // The member list is asked for only to learn the bot's own username, since a setup command names
  // its bot by username and not by user id.
  auto members_call = engine::groups::get_group_members(state, group, user);
  auto members = co_await std::move(members_call);
  if (!members) co_return std::unexpected(std::move(members.error()));
  const auto self = std::find_if(members->begin(), members->end(),
                                 [&](const core::GroupMemberWire& member) { return member.user_id == user; });
  // An empty step is not an error: run_app marks the message as looked at and does not ask again.
  // The same holds for a command that bridge_command does not take as this bot's.
  if (self == members->end() || !self->username) co_return BridgeStep{};
  const auto command = bridge_command(text, *self->username);
  if (!command) co_return BridgeStep{};
  const auto relay = bridge_relay_url(testbed_dir);
  // As an error this leaves the message unmarked, so the command is taken up again on a later
  // pass, once a relay is there.
  if (!relay) co_return std::unexpected(CoreError::message("no Discord relay to open a link at"));
  const nlohmann::json body{{"challenge", command->challenge}, {"dev", command->dev}};
  auto post_call = relay_post(state, fmt::format("{}/v1/installations/{}/links", *relay, user), body);
  auto answer = co_await std::move(post_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const std::string reply(answer->body.begin(), answer->body.end());
  // Parsing is told not to throw. Text that is not JSON gives a discarded value, for which
  // is_object is false, so it falls under the refusal below.
  const auto opened = nlohmann::json::parse(reply, nullptr, false);
  // Tested before the refusal, because the two end differently. A 503 is an error, and the command
  // is tried again on the next pass; a 404, or a 200 whose link_id is missing or not a string, is
  // a refusal, and the message is passed over for good.
  if (answer->status >= 500) {
    co_return std::unexpected(CoreError::message(fmt::format("the relay failed: {} {}", answer->status, reply)));
  }
  if (answer->status != 200 || !opened.is_object() || !opened.contains("link_id") || !opened["link_id"].is_string()) {
    co_return BridgeStep{.refusal = fmt::format("the relay refused the link: {} {}", answer->status, reply)};
  }
  co_return BridgeStep{.reply = bridge_reply_text(user, user, opened["link_id"].get<std::string>())};
}

}  // namespace

BotHost::BotHost(HostSetup setup, HostWorld world) : setup_(std::move(setup)), world_(std::move(world)) {
  // The host's own session, which carries the unsigned pairing calls. They are made before a bot
  // has a session, as bring_up opens that one only after the pairing has been answered.
  plain_ = engine::Session::open(setup_.config, setup_.process, setup_.state_dir / "host-session");
}

// Loads every kept record into bots_ and then starts its loop. If the load fails, nothing is
// started and the failure is only logged.
void BotHost::resume_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    auto kept = world_.load_all();
    if (!kept) {
      core::diag_logf("[bothost] the kept bots do not load: {}", kept.error().display());
      return;
    }
    for (auto& record : *kept) {
      // The id is copied out first, because the next line moves the record it belongs to.
      ids.push_back(record.request_id);
      bots_[ids.back()] = Running{.record = std::move(record)};
    }
  }
  // Outside the lock, since the first thing a loop does is take a snapshot under the same mutex.
  for (const auto& id : ids) start_loop(id);
}

// The entry must be in bots_ before this call, because the loop finds it with at(), which throws
// on an unknown id. The coroutine is detached and uses this object throughout, so the host must
// outlive its loops.
void BotHost::start_loop(const std::string& request_id) {
  asio::co_spawn(setup_.process->runtime().executor(), run_bot(request_id), asio::detached);
}

// Returns copies, so that a coroutine can work on them across suspensions without holding mutex_.
// The copy does not follow later updates: code that needs a current value takes a new snapshot or
// reads bots_ under the lock.
std::pair<BotRecord, std::shared_ptr<engine::Session>> BotHost::snapshot(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  const Running& running = bots_.at(request_id);
  return {running.record, running.session};
}

// Applies the change to a copy, saves it, and only then replaces the record in memory, so a failed
// save leaves memory as it was and the error goes to the caller. The change runs with mutex_ held,
// so it should be short and touch only the record it is given.
CoreResult<void> BotHost::update(const std::string& request_id, const std::function<void(BotRecord&)>& change) {
  std::lock_guard lock(mutex_);
  BotRecord& record = bots_.at(request_id).record;
  BotRecord changed = record;
  change(changed);
  // An unchanged record is not written. run_app calls this on every pass, about three times a
  // second, mostly with the same report and sequence number.
  if (changed == record) return {};
  if (auto saved = world_.save(changed); !saved) return saved;
  record = std::move(changed);
  return {};
}

// Marks a message as dealt with though no answer went out, first on disk and then in memory.
// Unlike an answered one, it does not raise messages_handled.
CoreResult<void> BotHost::pass_over(const std::string& request_id, const std::string& message_id) {
  std::lock_guard lock(mutex_);
  if (auto marked = world_.mark_answered(request_id, message_id); !marked) return marked;
  Running& running = bots_.at(request_id);
  // If the set has not been loaded yet there is nothing to add to: run_app will read it from the
  // world, where the mark already is.
  if (running.answered) running.answered->insert(message_id);
  return {};
}

// Takes either a request id or a bot's user id. The caller must hold mutex_ while it uses the
// iterator. A pairing without a user id yet matches by request id only; if several share one user
// id, the first in request id order is taken.
std::map<std::string, BotHost::Running>::iterator BotHost::find_bot(const std::string& bot) {
  return std::ranges::find_if(bots_, [&](const auto& entry) {
    return entry.first == bot || entry.second.record.bot_user_id == bot;
  });
}

// Opens a pairing: builds the request, posts it, keeps the record and starts its loop. The caller
// gets the code and the request id at once, and the loop then polls for the outcome.
asio::awaitable<CoreResult<nlohmann::json>> BotHost::pair(PairingAsk ask) {
  auto app = load_app(setup_.apps_dir, ask.app);
  if (!app) co_return std::unexpected(std::move(app.error()));
  std::optional<std::string> seed;
  std::optional<std::string> account_pub;
  if (ask.target_bot) {
    // A further host of a bot this host already runs carries that bot's account with it.
    std::lock_guard lock(mutex_);
    // By the bot's user id only: a request id never names a bot.
    auto sibling = std::ranges::find_if(
        bots_, [&](const auto& entry) { return entry.second.record.bot_user_id == *ask.target_bot; });
    // A sibling that holds no seed lends nothing, and both values stay empty, just as they do for
    // a new bot.
    if (sibling != bots_.end() && !sibling->second.record.account_seed.empty()) {
      seed = sibling->second.record.account_seed;
      account_pub = sibling->second.record.account_id_pub;
    }
  }
  auto opened = make_pairing(ask, *app, seed, account_pub);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto open_call = post_plain<core::BotPairingOpenResponse>(plain_->state_handle(), core::kBotPairingOpenPath, opened->body);
  auto answer = co_await std::move(open_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  BotRecord record = std::move(opened->record);
  // The poll secret and the expiry come from the service's answer, and follow_pairing needs both,
  // so the record can be kept only after the post has succeeded.
  record.poll_secret = answer->poll_secret;
  record.expires_at = answer->expires_at;
  const nlohmann::json reply = {{"code", record.code}, {"request_id", record.request_id}};
  {
    std::lock_guard lock(mutex_);
    // Saved before it enters bots_. If the save fails, no loop runs for a record that a restart
    // would not know, and the caller gets the error instead of a code.
    if (auto saved = world_.save(record); !saved) co_return std::unexpected(std::move(saved.error()));
    bots_[record.request_id] = Running{.record = record};
  }
  start_loop(record.request_id);
  co_return reply;
}

// Keeps a manifest for a bot and makes its next pass rebuild. The id is copied and the lock
// released, because update locks for itself; the id stays valid in between, as nothing here erases
// from bots_.
CoreResult<void> BotHost::offer_build(const std::string& bot, std::string manifest) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    auto found = find_bot(bot);
    if (found == bots_.end()) return std::unexpected(CoreError::message("no such bot: " + bot));
    id = found->first;
  }
  auto kept = update(id, [&](BotRecord& r) { r.offered_manifest = std::move(manifest); });
  std::lock_guard lock(mutex_);
  // run_app fills build only when it is empty, and makes it from the record. Without this reset it
  // would go on comparing and reporting the build made before the manifest was offered. If the
  // save failed, the rebuild just uses the unchanged record.
  bots_.at(id).build.reset();
  return kept;
}

// Read by run_app on its next pass. It holds back only what has not gone out: once
// key_packages_published is set, the flag is not consulted again in this run. The published mark
// is kept outside the saved record, so after a restart the flag counts again.
CoreResult<void> BotHost::withhold_key_packages(const std::string& bot, bool withhold) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    auto found = find_bot(bot);
    if (found == bots_.end()) return std::unexpected(CoreError::message("no such bot: " + bot));
    id = found->first;
  }
  return update(id, [&](BotRecord& r) { r.withhold_key_packages = withhold; });
}

// One lock covers the whole list, so the entries belong to one moment. The record's secrets
// (account seed, database key, device key, poll secret) are left out of the output and should stay
// out when fields are added.
nlohmann::json BotHost::bots_json() {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, running] : bots_) {
    const BotRecord& r = running.record;
    nlohmann::json report = nullptr;
    if (r.report) report = {{"state", r.report->state}, {"reason", r.report->reason}, {"detail", r.report->detail}};
    out.push_back({{"request_id", id},
                   {"device_id", r.device_id},
                   {"app", r.app},
                   {"stage", stage_name(r.stage)},
                   {"bot_user_id", r.bot_user_id ? nlohmann::json(*r.bot_user_id) : nlohmann::json(nullptr)},
                   {"group_id", r.group_id ? nlohmann::json(*r.group_id) : nlohmann::json(nullptr)},
                   {"joined", r.joined},
                   {"host_approval_checked", r.host_approval.has_value()},
                   {"host_approval_refusal",
                    r.host_approval_refusal ? nlohmann::json(*r.host_approval_refusal) : nlohmann::json(nullptr)},
                   {"accepted_seq", r.accepted_seq},
                   {"withhold_key_packages", r.withhold_key_packages},
                   {"report", report},
                   {"messages_handled", r.messages_handled}});
  }
  return {{"bots", out}};
}

// Takes the id by value, so that the string lives in this coroutine's frame for as long as the
// loop runs; the methods below it take it by reference.
asio::awaitable<void> BotHost::run_bot(std::string request_id) {
  for (;;) {
    co_await step(request_id);
    // Read afresh, because the step just made may have changed the stage. A step that failed does
    // not end the loop: it was logged, and the same work is tried again after the pause.
    const PairingStage stage = snapshot(request_id).first.stage;
    // A pairing that ended or was refused has nothing left to do.
    if (stage == PairingStage::expired || stage == PairingStage::refused) co_return;
    co_await pause(kLoopPause);
  }
}

// One pass, which does exactly one of four jobs, chosen from a snapshot. A new bot goes through
// polling until created, then bring_up, then run_app; a further host has check_host_approval
// before run_app. After a restart there is no session, so a created bot begins again at bring_up.
asio::awaitable<void> BotHost::step(const std::string& request_id) {
  // Two plain variables: a structured binding does not survive a suspension with this compiler.
  auto held = snapshot(request_id);
  const BotRecord record = std::move(held.first);
  const std::shared_ptr<engine::Session> session = std::move(held.second);
  CoreResult<void> done;
  // Tested first, since bring_up needs the bot's user id, and that is known only once the pairing
  // has left the open stage.
  if (record.stage == PairingStage::open) {
    auto follow_call = follow_pairing(request_id);
    done = co_await std::move(follow_call);
  } else if (!session) {
    auto up_call = bring_up(request_id);
    done = co_await std::move(up_call);
  } else if (record.stage == PairingStage::host_approved && !record.host_approval && !record.host_approval_refusal) {
    auto check_call = check_host_approval(request_id);
    done = co_await std::move(check_call);
  } else {
    auto app_call = run_app(request_id);
    done = co_await std::move(app_call);
  }
  // Errors stop here and go no further than the log. Work that must not be repeated therefore has
  // to be recorded before a method returns an error.
  if (!done) core::diag_logf("[bothost] {}: {}", request_id, done.error().display());
}

asio::awaitable<CoreResult<void>> BotHost::follow_pairing(const std::string& request_id) {
  const BotRecord record = snapshot(request_id).first;
  const core::BotPairingPollRequest body{.request_id = record.request_id, .poll_secret = record.poll_secret};
  auto poll_call = post_plain<core::BotPairingPollResponse>(plain_->state_handle(), core::kBotPairingPollPath, body);
  auto answer = co_await std::move(poll_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  switch (answer->state) {
    case core::PairingPollState::open:
      // The host keeps its own count too: a request past its end is not followed further.
      if (unix_now() >= record.expires_at) {
        co_return update(request_id, [](BotRecord& r) { r.stage = PairingStage::expired; });
      }
      co_return CoreResult<void>{};
    case core::PairingPollState::expired:
      co_return update(request_id, [](BotRecord& r) { r.stage = PairingStage::expired; });
    case core::PairingPollState::created:
      // A request that named no bot must be answered with a new one and with both ids. bring_up
      // and run_app read bot_user_id and group_id without testing them, so neither later stage may
      // be entered while one is empty.
      if (record.target_bot || !answer->bot_user_id || !answer->group_id) {
        co_return update(request_id, [](BotRecord& r) { r.stage = PairingStage::refused; });
      }
      co_return update(request_id, [&](BotRecord& r) {
        r.stage = PairingStage::created;
        r.bot_user_id = answer->bot_user_id;
        r.group_id = answer->group_id;
      });
    case core::PairingPollState::host_approved:
      // The mirror case: the request must have named a bot, and the answer must be for that same
      // bot. A target of u7 answered with u8 is refused, as is an answer without the approval or
      // the group.
      if (!record.target_bot || answer->bot_user_id != record.target_bot || !answer->host_approval || !answer->group_id) {
        co_return update(request_id, [](BotRecord& r) { r.stage = PairingStage::refused; });
      }
      co_return update(request_id, [&](BotRecord& r) {
        r.stage = PairingStage::host_approved;
        r.bot_user_id = answer->bot_user_id;
        r.group_id = answer->group_id;
        // Not trusted yet: kept aside until its signature and fields are checked.
        r.served_host_approval = answer->host_approval;
      });
  }
  // Reached only for a state that is none of the enumerators above: the record stays as it is and
  // the next pass polls again.
  co_return CoreResult<void>{};
}

// Opens the bot's own session and installs its keys, database, device signer and identity. The
// session goes into bots_ as the very last act, so any failure before that leaves it empty and the
// next pass starts over from the beginning.
asio::awaitable<CoreResult<void>> BotHost::bring_up(const std::string& request_id) {
  const BotRecord record = snapshot(request_id).first;
  const std::string user = *record.bot_user_id;
  auto session = engine::Session::open(setup_.config, setup_.process, setup_.state_dir / "bots" / record.request_id);
  auto state = session->state_handle();
  // The device key is read before anything is installed, so an unreadable one ends the attempt
  // early.
  auto signer = grovekit::SignatureKeyPair::from_stored_text(decoded_secret(record.signer).view());
  if (!signer) co_return std::unexpected(CoreError::message("the kept device key does not read"));

  // Its answer is whether these same keys were in place already (never so in a fresh session),
  // not whether it worked: it cannot fail, and the database's opening below checks the key.
  auto install_call = engine::install_unlocked_session(
      state, core::UnlockedKeys{user, decoded_secret(record.db_key), decoded_secret(record.account_seed)});
  co_await std::move(install_call);
  auto activate_call = engine::activate_local_database(state, user, decoded_secret(record.db_key));
  auto fresh = co_await std::move(activate_call);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  {
    // The connection is used under its own asynchronous mutex, in a block of its own so that the
    // guard is released before the awaits further down.
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    if (auto adopted = core::adopt_device_signer(*slot.connection, state->ds().signers, user, record.device_id, *signer);
        !adopted) {
      co_return std::unexpected(std::move(adopted.error()));
    }
  }
  // Each awaitable made first, then awaited: a temporary inside the awaited expression does
  // not live through the suspension with this compiler.
  auto device_call = state->ds().device_id.set(std::optional<std::string>(record.device_id));
  co_await std::move(device_call);
  auto user_call = state->ds().signed_in_user.set(std::optional<core::SignedInSession>(core::SignedInSession{user}));
  co_await std::move(user_call);
  // Without the account seed the certificate steps are skipped. The session is still put in place,
  // and run_app then does nothing for such a record.
  if (!record.account_seed.empty()) {
    auto heal_call = engine::run_cert_heal_steps(state, user, record.device_id, *fresh, std::nullopt);
    co_await std::move(heal_call);
  }
  std::lock_guard lock(mutex_);
  bots_.at(request_id).session = std::move(session);
  co_return CoreResult<void>{};
}

// Ends in one of three ways: the approval is accepted, a refusal is kept, or an error is returned.
// The first two are saved and stop step from choosing this method again; the last, such as a
// directory that does not load, is retried on the next pass.
asio::awaitable<CoreResult<void>> BotHost::check_host_approval(const std::string& request_id) {
  // Two plain variables: a structured binding does not survive a suspension with this compiler.
  auto held = snapshot(request_id);
  const BotRecord record = std::move(held.first);
  const std::shared_ptr<engine::Session> session = std::move(held.second);
  if (!record.served_host_approval) co_return CoreResult<void>{};
  const std::string signed_text = *record.served_host_approval;
  // No key is known yet, so the approver read here is only a claim. It picks which account and
  // device to look up, and proves nothing until the signature is checked against that device's
  // key.
  auto approver = peek_host_approver(signed_text);
  if (!approver) {
    co_return update(request_id, [](BotRecord& r) { r.host_approval_refusal = "the host approval does not read"; });
  }
  // The approving device's key as its own account certified it, not as the service says.
  auto directory_call =
      engine::mls::load_identity_directory(session->state_handle(), *record.bot_user_id, {approver->user_id});
  auto directory = co_await std::move(directory_call);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  std::optional<crypto::Bytes> approver_key;
  if (auto user = directory->users.find(approver->user_id); user != directory->users.end()) {
    for (const auto& device : user->second.devices) {
      // Skips other devices, those without a post-quantum key, and below those whose key is not
      // base64. If none is left, approver_key stays empty and the approval is refused.
      if (device.device_id != approver->device_id || !device.mls_signature_pub_pq) continue;
      auto key = api::base64_decode(*device.mls_signature_pub_pq);
      if (!key) continue;
      const auto verdict = engine::mls::verify_leaf_device(*directory, approver->user_id, approver->device_id, *key,
                                                           static_cast<std::uint16_t>(grovekit::SignatureScheme::MLDSA44),
                                                           true);
      // Only a certified verdict yields a key; any other verdict counts as if the device were not
      // listed.
      if (verdict.kind == engine::mls::LeafVerdict::Kind::certified) approver_key = std::move(*key);
    }
  }
  // An empty refusal means that every check passed. The signature is tested only when a certified
  // key was found, and the time is passed in for the checks.
  std::optional<std::string> refusal =
      approver_key ? host_approval_refusal(signed_text, *approver_key, record, unix_now())
                   : std::optional<std::string>("the approving device is not a certified device of its account");
  co_return update(request_id, [&](BotRecord& r) {
    // Exactly one of the two fields is set. run_app demands host_approval at this stage, so a
    // refused host keeps looping without running its App.
    if (refusal) {
      r.host_approval_refusal = *refusal;
    } else {
      r.host_approval = signed_text;
      r.host_approval_refusal.reset();
    }
  });
}

// One pass of the App: publish key packages, join the group, compare the approval with the running
// build, report, then answer messages. Each stage returns early when it has to wait, and the next
// pass comes through from the top. The record here is the one from the start of the pass, so
// changes go through update and not into it.
asio::awaitable<CoreResult<void>> BotHost::run_app(const std::string& request_id) {
  // Two plain variables: a structured binding does not survive a suspension with this compiler.
  auto held = snapshot(request_id);
  const BotRecord record = std::move(held.first);
  const std::shared_ptr<engine::Session> session = std::move(held.second);
  // A host whose approval failed its checks, or that holds no account key, runs nothing.
  if (record.stage == PairingStage::host_approved && !record.host_approval) co_return CoreResult<void>{};
  if (record.account_seed.empty()) co_return CoreResult<void>{};
  auto state = session->state_handle();
  const std::string user = *record.bot_user_id;
  const std::string group = *record.group_id;

  // Read once and not refreshed after publishing. A bot that has not joined therefore publishes in
  // one pass, returns at the test below, and looks for its welcome in the next. While key packages
  // are withheld before publishing, it returns there every time.
  bool published;
  {
    std::lock_guard lock(mutex_);
    published = bots_.at(request_id).key_packages_published;
  }
  if (!published && !record.withhold_key_packages) {
    auto init_call = engine::initialize_identity(state, user, engine::mls::WelcomePollContext{});
    auto initialized = co_await std::move(init_call);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    std::lock_guard lock(mutex_);
    bots_.at(request_id).key_packages_published = true;
  }
  if (!record.joined) {
    if (!published) co_return CoreResult<void>{};
    auto poll_call = engine::mls::poll_welcomes_with_rerun(state, user, record.device_id, engine::mls::WelcomePollContext{});
    if (auto polled = co_await std::move(poll_call); !polled) co_return std::unexpected(std::move(polled.error()));
    bool joined = false;
    {
      auto& slot = *state->db();
      auto guard = co_await slot.mutex.lock();
      // A successful poll does not mean this group's welcome was among what came, so the database
      // is asked whether the group is there. If not, the next pass polls again.
      joined = slot.connection && engine::mls::has_mls_group(*slot.connection, group);
    }
    if (!joined) co_return CoreResult<void>{};
    if (auto kept = update(request_id, [](BotRecord& r) { r.joined = true; }); !kept) co_return kept;
  }

  // The approval, checked as every member checks it, then against this very build.
  AppArtifact build;
  {
    std::lock_guard lock(mutex_);
    Running& running = bots_.at(request_id);
    // The build is made once and kept until offer_build clears it. It is made from the live
    // record, not the snapshot, so a manifest offered during this pass is already taken in.
    if (!running.build) {
      auto app = load_app(setup_.apps_dir, record.app);
      if (!app) co_return std::unexpected(std::move(app.error()));
      running.build = running_build(*app, running.record);
    }
    // Copied out, so that the awaits below use the build without the lock and a reset meanwhile
    // cannot pull it away.
    build = *running.build;
  }
  auto read_call = engine::bots::load_app_state(state, group, user);
  auto read = co_await std::move(read_call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  HostReport report = awaiting_approval_report();
  std::vector<engine::bots::manifest::ChannelGrant> channels;
  std::int64_t accepted = record.accepted_seq;
  // Three outcomes: a verified approval that fits this build runs, one that does not fit is
  // refused with the reason, and an approval refused by the checks is reported with their code.
  // With neither, the report stays at awaiting approval.
  if (read->verified) {
    if (auto refused = build_refusal(*read->verified, build, record)) {
      report = refusal_report(*refused);
    } else {
      report = running_report();
      const auto common = engine::bots::manifest::approval_common_fields(read->verified->approval);
      channels = common.grants.channels;
      // The accepted sequence number never falls: with 5 on record, an approval numbered 4 leaves
      // 5, and one numbered 7 raises it to 7. It is passed over in the other cases, where the kept
      // number stands.
      accepted = std::max(accepted, common.seq);
    }
  } else if (read->view.approval_refusal) {
    report = HostReport{.state = "refused", .reason = read->view.approval_refusal->code,
                        .detail = read->view.approval_refusal->detail};
  }
  // Sent only when it differs from the last one kept, and sent before it is kept. If the post
  // fails, the record still holds the old report, so the next pass sees a difference and sends it
  // again.
  if (record.report != report) {
    const core::BotAppReportRequest body{
        .bot_user_id = user,
        .state = report_state_of(report.state),
        .reason = report.reason,
        .detail = report.detail,
        .app_hash = build.app_hash,
        .manifest = build.manifest,
        .developer_key = record.development ? std::optional<std::string>(development_key_of(build)) : std::nullopt,
        .source = std::nullopt,
        .user_id = user};
    auto report_call = core::ds_post_only(state, std::string(core::kBotAppReportPath), core::RequestClass::RepeatableWrite,
                                          api::to_wire_json(body));
    if (auto sent = co_await std::move(report_call); !sent) co_return std::unexpected(std::move(sent.error()));
  }
  if (auto kept = update(request_id, [&](BotRecord& r) {
        r.report = report;
        r.accepted_seq = accepted;
      });
      !kept) {
    co_return kept;
  }
  // A gate for everything below: a bot that is refused or waiting neither reads nor posts in any
  // channel, and the reason is already in its report.
  if (report.state != "running") co_return CoreResult<void>{};

  for (const auto& channel : channels) {
    auto ingest_call = engine::ingest_channel_envelopes(state, user, channel.id);
    if (auto ingested = co_await std::move(ingest_call); !ingested) {
      core::diag_logf("[bothost] {}: reading #{} failed: {}", request_id, channel.name, ingested.error().display());
      // A channel that cannot be read does not hold up the others in this pass.
      continue;
    }
    // What the channel holds now, not what this pass returned: a message can also land by
    // another way (the sweep before a commit is merged decrypts what was sealed in the epoch
    // it closes), and each is answered once whichever way it came.
    auto page_call = engine::reading::read_conversation_page(state, channel.id, kAnsweredWindow, std::nullopt);
    auto page = co_await std::move(page_call);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // Walked from the last row to the first, which puts older messages first where a page has its
    // newest at the front.
    for (auto row = page->messages.rbegin(); row != page->messages.rend(); ++row) {
      if (row->conversation_id != channel.id) continue;
      // The bot's own messages must be skipped, or the echo would answer its own answers without
      // end. Deleted messages and those without content give nothing to answer.
      if (row->sender_id == user || !row->content || row->deleted_at) continue;
      // A message with attachments keeps its text inside its JSON; a plain one is its text.
      std::string text = engine::messages::text_from_content(*row->content);
      if (text.empty()) text = *row->content;
      const bool bridge = record.app == "discord-bridge";
      std::optional<std::string> answer = bridge ? std::nullopt : echo_answer(text);
      // The cheap tests come before the answered set, so messages that call for no answer are
      // neither looked up nor marked.
      if (!bridge && !answer) continue;
      if (bridge && !text.starts_with("/discord")) continue;
      {
        std::lock_guard lock(mutex_);
        Running& running = bots_.at(request_id);
        // Loaded from the world once per run, at the first message that calls for an answer. Past
        // this point the set exists, which the insert after sending relies on.
        if (!running.answered) {
          auto kept = world_.answered_ids(request_id);
          if (!kept) co_return std::unexpected(std::move(kept.error()));
          running.answered = std::move(*kept);
        }
        if (running.answered->contains(row->id)) continue;
      }
      if (bridge) {
        auto bridge_call = bridge_answer(state, setup_.testbed_dir, user, group, text);
        auto bridged = co_await std::move(bridge_call);
        // Returned before the message is marked, so the command is met again on the next pass;
        // this is how a relay that is down gets another try.
        if (!bridged) co_return std::unexpected(std::move(bridged.error()));
        if (!bridged->reply) {
          // A command for another bot, or none, or one the relay refused: looked at once, like
          // an answered one, so the messages after it are not held up behind it.
          if (bridged->refusal) core::diag_logf("[bothost] {}: {} not answered: {}", user, row->id, *bridged->refusal);
          if (auto marked = pass_over(request_id, row->id); !marked) co_return marked;
          continue;
        }
        answer = std::move(bridged->reply);
      }
      // The bridge replies to the command it answers; the echo speaks in the channel.
      auto send_call = engine::outbox::run_send_message(
          state, engine::outbox::SendMessageRequest{.conversation_id = channel.id,
                                                    .sender_id = user,
                                                    .content = *answer,
                                                    .reply_to_id = bridge ? std::optional(row->id) : std::nullopt});
      if (auto sent = co_await std::move(send_call); !sent) {
        // Only a fault that another try can mend ends the pass to be tried again; an answer the
        // service refuses for good is given up, or it would stand before every later message.
        if (!core::is_permanent_failure(sent.error())) co_return std::unexpected(std::move(sent.error()));
        core::diag_logf("[bothost] {}: the answer to {} was refused: {}", user, row->id, sent.error().display());
        if (auto marked = pass_over(request_id, row->id); !marked) co_return marked;
        continue;
      }
      core::diag_logf("[bothost] {}: answered {} in #{}", user, row->id, channel.name);
      std::lock_guard lock(mutex_);
      Running& running = bots_.at(request_id);
      // Counts on from the live record, not from the snapshot, which is older than the report kept
      // above and would put the old values back. Count and message id are saved in one call, and
      // memory follows only if that succeeded.
      BotRecord counted = running.record;
      counted.messages_handled += 1;
      if (auto kept = world_.record_answer(counted, row->id); !kept) co_return kept;
      running.record = std::move(counted);
      running.answered->insert(row->id);
    }
  }
  if (record.app == "discord-bridge") {
    std::set<std::string> granted;
    // Only the channels of the verified approval reach the forwarder, so a Discord message for
    // another channel is judged against today's grants.
    for (const auto& channel : channels) granted.insert(channel.id);
    auto forward_call = forward_discord(request_id, state, user, std::move(granted));
    co_return co_await std::move(forward_call);
  }
  co_return CoreResult<void>{};
}

// Forwards Discord messages in a cycle: tell the relay what was confirmed earlier, pull the next
// ones, drop the confirmations it has now heard, post, and confirm each post for the next pull. A
// confirmation is forgotten only after a successful pull, so a failed one is simply told again.
asio::awaitable<CoreResult<void>> BotHost::forward_discord(const std::string& request_id,
                                                           std::shared_ptr<core::AppState> state, std::string user,
                                                           std::set<std::string> granted) {
  const auto relay = bridge_relay_url(setup_.testbed_dir);
  if (!relay) co_return CoreResult<void>{};  // no relay to forward from
  std::map<std::string, std::int64_t> told;
  {
    std::lock_guard lock(mutex_);
    Running& running = bots_.at(request_id);
    if (!running.relay_acks_loaded) {
      auto kept = world_.relay_acks(request_id);
      if (!kept) co_return std::unexpected(std::move(kept.error()));
      // Merged by the higher number, since a link missing in memory starts at 0: a kept 12 against
      // nothing gives 12, and 12 against 15 leaves 15. The flag below makes this happen once per
      // run.
      for (const auto& [link, seq] : *kept) running.relay_acks[link] = std::max(running.relay_acks[link], seq);
      running.relay_acks_loaded = true;
    }
    told = running.relay_acks;
  }
  // Made an object explicitly, because a default JSON value with no entries added would be sent as
  // null and not as an empty object.
  nlohmann::json acks = nlohmann::json::object();
  for (const auto& [link, seq] : told) acks[link] = seq;
  const nlohmann::json body{{"acks", acks}, {"limit", kForwardsPerPass}};
  auto pull_call = relay_post(state, fmt::format("{}/v1/installations/{}/pull", *relay, user), body);
  auto answer = co_await std::move(pull_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const std::string text(answer->body.begin(), answer->body.end());
  const auto pulled = nlohmann::json::parse(text, nullptr, false);
  if (answer->status != 200 || !pulled.is_object() || !pulled.contains("messages") || !pulled["messages"].is_array()) {
    co_return std::unexpected(CoreError::message(fmt::format("the relay's pull failed: {} {}", answer->status, text)));
  }
  {
    // The relay has what was confirmed; only later posts need telling again.
    std::lock_guard lock(mutex_);
    if (auto dropped = world_.drop_relay_acks(request_id, told); !dropped) co_return dropped;
    auto& kept = bots_.at(request_id).relay_acks;
    for (const auto& [link, seq] : told) {
      // Only what the relay was told is forgotten. If 12 was told and 12 is still held, the link
      // is erased; had it risen to 13 meanwhile, it would stay for the next pull. The loop runs
      // over the copy, so erasing does not disturb it.
      if (kept[link] <= seq) kept.erase(link);
    }
  }
  // Raises a link's confirmed number, never lowering it, and then saves it. Memory goes first
  // here, so even when the save fails the next pull of this run still tells the relay.
  const auto confirm = [&](const PulledMessage& message) -> CoreResult<void> {
    std::lock_guard lock(mutex_);
    auto& kept = bots_.at(request_id).relay_acks[message.link_id];
    kept = std::max(kept, message.seq);
    return world_.keep_relay_ack(request_id, message.link_id, kept);
  };
  // Lives for one pass only, so a held link is judged anew with the grants of the next pass.
  std::set<std::string> held_links;
  std::size_t posted = 0;
  for (const auto& entry : pulled["messages"]) {
    // Counts messages that were tried, including those refused for good, but not those held or
    // passed over. The relay is asked for the same limit, and this keeps to it whatever number it
    // returns.
    if (posted == kForwardsPerPass) break;
    ForwardDecision decision = decide_forward(entry, granted, held_links);
    if (decision.action == ForwardAction::hold_link) {
      // Left unconfirmed, with all after it of its link: the next pass reads the grants again.
      if (held_links.insert(decision.pulled->link_id).second) {
        core::diag_logf("[bothost] {}: Discord message {} waits: {}", user, decision.pulled->seq, decision.reason);
      }
      continue;
    }
    if (decision.action == ForwardAction::pass_over) {
      // One that can never be posted is passed over for good rather than standing before every
      // later one.
      core::diag_logf("[bothost] {}: Discord message {} not forwarded: {}", user,
                      decision.pulled ? std::to_string(decision.pulled->seq) : std::string("?"), decision.reason);
      // An entry that could not be read has no link or sequence number, so there is nothing to
      // confirm and it is only logged.
      if (decision.pulled) {
        if (auto kept = confirm(*decision.pulled); !kept) co_return kept;
      }
      continue;
    }
    // Refers into the decision, from which only the forwarded part is moved below, so link, number
    // and channel can still be read after the send.
    const PulledMessage& message = *decision.pulled;
    auto send_call = engine::outbox::run_send_message(
        state, engine::outbox::SendMessageRequest{.conversation_id = message.channel,
                                                  .sender_id = user,
                                                  .content = std::move(decision.forwarded->content),
                                                  .origin = std::move(decision.forwarded->origin)});
    if (auto sent = co_await std::move(send_call); !sent) {
      // A passing fault leaves this message and those after it unconfirmed, so the relay can hand
      // them out again on a later pull.
      if (!core::is_permanent_failure(sent.error())) co_return std::unexpected(std::move(sent.error()));
      core::diag_logf("[bothost] {}: Discord message {} was refused: {}", user, message.seq, sent.error().display());
    } else {
      core::diag_logf("[bothost] {}: forwarded Discord message {} into {}", user, message.seq, message.channel);
    }
    // Reached both after a post and after a refusal for good, so that neither is pulled again. If
    // the confirmation cannot be saved, the pass ends before another message is posted.
    if (auto kept = confirm(message); !kept) co_return kept;
    ++posted;
  }
  co_return CoreResult<void>{};
}

}  // namespace venlox::bothost
