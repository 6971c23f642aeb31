// No message is lost while a group moves on, tried at random: four members of one group
// on one testbed take 500 steps, each a send, an ingest, an add by invite, a removal, a
// self-update, a device restart, or one of send, ingest and self-update in a second
// process of the member that is killed (SIGKILL) at a random commit of its database. At
// the end every message a member sent (its send answered, or its row stored before a kill)
// stands in the log exactly once, no member still in holds an unsent row, and every member
// holds every message sent while it was a member (for an earlier membership a removal
// ended: every message up to the last one it received, without a hole), each once, in the
// log's order, and nothing undecryptable. Some kill must really have killed. The seed is
// printed with every failure; VENLOX_EPOCH_SEED runs another one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include <fmt/core.h>

#include "../support/mls_testbed_fixture.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/engine/account/known_accounts.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/groups/membership.hpp"
#include "venlox/engine/invites/group_invites.hpp"
#include "venlox/engine/ingest_commands.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/pending_commits.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/outbox/send_message.hpp"

namespace venlox::engine::testing {
namespace {

constexpr int kSteps = 500;
constexpr std::uint64_t kDefaultSeed = 52;

// One device of one user, with its own data directory, and where the test believes it
// stands in the group: the log positions (envelope seqs) its memberships began after and
// ended at.
struct Member {
  std::string user;
  std::string device;
  crypto::Bytes account_seed;
  std::uint8_t db_key = 0;
  std::filesystem::path dir;
  std::shared_ptr<Session> session;
  std::unique_ptr<core::StateLock> lock;
  struct Interval {
    std::int64_t after = 0;
    std::optional<std::int64_t> until;
  };
  std::vector<Interval> intervals;
  bool in_group() const { return !intervals.empty() && !intervals.back().until; }
  core::AppState& state() { return session->state(); }
  std::shared_ptr<core::AppState> handle() { return session->state_handle(); }
};

class EpochInterleaving : public MlsTestbedTest {
 protected:
  void SetUp() override {
    MlsTestbedTest::SetUp();
    if (HasFatalFailure()) return;
    const char* seed = std::getenv("VENLOX_EPOCH_SEED");
    seed_ = seed ? std::strtoull(seed, nullptr, 10) : kDefaultSeed;
    random_.seed(seed_);
    for (int i = 0; i < 4; ++i) {
      Member m;
      m.user = fmt::format("user-{}", i);
      m.device = fmt::format("device-{}", i);
      m.account_seed = crypto::Bytes(32, static_cast<std::uint8_t>(0x50 + i));
      m.db_key = static_cast<std::uint8_t>(20 + i);
      m.dir = dir_ / m.user;
      members_.push_back(std::move(m));
    }
    for (auto& m : members_) {
      enrol(m);
      if (HasFatalFailure()) return;
    }
  }
  void TearDown() override {
    for (auto& m : members_) close(m);
    MlsTestbedTest::TearDown();
  }

  // The account and device on the service, the device's certificate and key packages.
  void enrol(Member& m) {
    std::filesystem::create_directories(m.dir);
    seed({{"users", {{{"id", m.user}, {"username", m.user}}}},
          {"accounts",
           {{{"user_id", m.user}, {"identity_version", 1}, {"account_id_pub", api::base64_encode(public_key_of(m.account_seed))}}}},
          {"sessions", {{"session-" + m.user, m.user}}}});
    open(m);
    auto registered = run(core::ds_register_device(m.handle(), core::SecretText("session-" + m.user),
                                                   core::RegisterDeviceRequest{m.device, "Linux desktop"}));
    ASSERT_TRUE(registered) << registered.error().display();
    auto published = run(ensure_device_cert(m.handle(), m.user, m.device, std::nullopt));
    ASSERT_TRUE(published && *published) << (published ? "nothing published" : published.error().display());
    auto rotated = run(mls::rotate_key_packages(m.handle(), m.user, m.device, std::nullopt));
    ASSERT_TRUE(rotated) << rotated.error().display();
  }
  // The member's session on its data directory, signed in and unlocked, as after a start.
  void open(Member& m) {
    m.session = Session::open(state().config(), state().process_handle(), m.dir);
    m.lock = std::make_unique<core::StateLock>(m.state().paths().server_data_dir() / "state.lock");
    auto conn = core::db::open_local_database(m.dir, m.user, std::vector<std::uint8_t>(32, m.db_key), *m.lock);
    ASSERT_TRUE(conn) << conn.error().display();
    m.state().db()->connection.emplace(std::move(*conn));
    m.state().db_generation().fetch_add(1);
    run(m.state().ds().device_id.set(m.device));
    run(m.state().ds().signed_in_user.set(core::SignedInSession{m.user}));
    run(m.state().ds().otp_session.set(core::SecretText("session-" + m.user)));
    run(m.state().unlocked_keys().set(core::new_unlocked_keys(m.user, m.account_seed)));
  }
  // As the program ends an account's session: its tasks given their time, then its database
  // closed. A task of it that outlives the wait holds the session, but no longer its
  // database, which the next process of the member (a step's child, or the restart) opens.
  void close(Member& m) {
    if (!m.session) return;
    (void)m.state().wait_for_tasks(std::chrono::seconds(20));
    run(close_local_database(m.handle()));
    m.session.reset();
    m.lock.reset();
  }
  void restart(Member& m) {
    close(m);
    open(m);
    // A start drains what the outbox still holds.
    auto flushed = run(outbox::flush_outbox(m.handle()));
    note(fmt::format("{} restarted{}", m.user, flushed ? "" : " (flush: " + flushed.error().display() + ")"));
  }

  std::int64_t log_head() {
    std::int64_t head = 0;
    on_world([&](testbed::DsWorld& world) {
      if (auto log = world.envelope_logs.find(channel_); log != world.envelope_logs.end())
        head = static_cast<std::int64_t>(log->second.last_seq);
    });
    return head;
  }
  // The log's chat messages: id -> the seqs it stands at (one, unless it was logged twice).
  std::map<std::string, std::vector<std::int64_t>> logged_messages() {
    std::map<std::string, std::vector<std::int64_t>> out;
    on_world([&](testbed::DsWorld& world) {
      if (auto log = world.envelope_logs.find(channel_); log != world.envelope_logs.end()) {
        for (const auto& e : log->second.envelopes)
          if (e.kind == "message") out[e.id].push_back(static_cast<std::int64_t>(e.seq));
      }
    });
    return out;
  }
  // Whether the member's database holds a row for message `id`, sent or not.
  bool has_message_row(Member& m, const std::string& id) {
    return under_db_lock(m.state(), [&](core::db::Connection& db) {
      auto found = db.query_optional_text("SELECT id FROM message WHERE id = ?1", {std::string_view(id)});
      return found && *found;
    });
  }

  void note(std::string line) { steps_.push_back(std::move(line)); }
  // The log's lines that name `id`.
  std::string lines_naming(const std::string& id) {
    std::istringstream log(log_text());
    std::string out, line;
    while (std::getline(log, line))
      if (line.find(id) != std::string::npos) out += "  | " + line + "\n";
    return out;
  }
  std::string trail() {
    std::string out = fmt::format("seed {} (VENLOX_EPOCH_SEED={} runs it again); the last steps:\n", seed_, seed_);
    const std::size_t from = steps_.size() > 40 ? steps_.size() - 40 : 0;
    for (std::size_t i = from; i < steps_.size(); ++i) out += "  " + steps_[i] + "\n";
    return out;
  }
  template <class T>
  T pick(const std::vector<T>& among) {
    return among[std::uniform_int_distribution<std::size_t>(0, among.size() - 1)(random_)];
  }
  std::vector<Member*> members_where(bool in) {
    std::vector<Member*> out;
    for (auto& m : members_)
      if (m.in_group() == in) out.push_back(&m);
    return out;
  }

  // ---- the steps ----
  void create_group(Member& owner) {
    auto made = run(groups::create_group(owner.handle(), "Moving", std::nullopt, owner.user, true, false));
    ASSERT_TRUE(made) << made.error().display();
    group_ = made->id;
    auto listed = run(groups::load_user_groups(owner.handle(), owner.user));
    ASSERT_TRUE(listed) << listed.error().display();
    for (const auto& g : *listed)
      if (g.group.id == group_ && !g.channels.empty()) channel_ = g.channels[0].id;
    ASSERT_FALSE(channel_.empty());
    owner.intervals.push_back({log_head(), std::nullopt});
  }
  void send(Member& m) {
    auto id = outbox::new_message_id();
    ASSERT_TRUE(id);
    const std::string text = fmt::format("step {} from {}", step_, m.user);
    auto sent = run(outbox::run_send_message(
        m.handle(), outbox::SendMessageRequest{.conversation_id = channel_, .sender_id = m.user, .content = text,
                                              .message_id = *id}));
    note(fmt::format("{}: {} sends {} {}", step_, m.user, *id, sent ? "" : "(" + sent.error().display() + ")"));
    // An answered send went out; a failed one whose row stands is the outbox's to deliver.
    if (sent || has_message_row(m, *id)) sent_.push_back({*id, m.user});
  }
  void ingest(Member& m) {
    auto rows = run(engine::ingest_channel_envelopes(m.handle(), m.user, channel_));
    note(fmt::format("{}: {} ingests {}", step_, m.user, rows ? "" : "(" + rows.error().display() + ")"));
  }
  void self_update(Member& m) {
    under_db_lock(m.state(), [&](core::db::Connection& db) {
      (void)db.execute("DELETE FROM mls_self_update WHERE conversation_id = ?1", {std::string_view(group_)});
    });
    auto rotated = run(mls::self_update_if_due(m.handle(), group_, m.user));
    note(fmt::format("{}: {} updates its leaf {}", step_, m.user,
                     rotated ? (*rotated ? "" : "(not due)") : "(" + rotated.error().display() + ")"));
  }
  void add(Member& inviter, Member& invitee) {
    auto invited = run(invites::send_group_invite(inviter.handle(), group_, inviter.user, invitee.user));
    ASSERT_TRUE(invited) << invited.error().display() << "\n" << trail();
    auto pending = run(invites::get_pending_invites(invitee.handle(), invitee.user));
    ASSERT_TRUE(pending) << pending.error().display();
    std::optional<std::string> invite;
    for (const auto& p : *pending)
      if (p.group_id == group_) invite = p.id;
    ASSERT_TRUE(invite) << trail();
    auto accepted = run(invites::accept_group_invite(invitee.handle(), *invite, invitee.user));
    ASSERT_TRUE(accepted) << accepted.error().display() << "\n" << trail();
    // The inviter hears of the acceptance and adds the device; the invitee takes its Welcome.
    auto committed = run(mls::process_pending_commits(inviter.handle(), channel_, inviter.user));
    auto welcomed = run(mls::poll_welcomes_with_rerun(invitee.handle(), invitee.user, invitee.device, {}));
    invitee.intervals.push_back({log_head(), std::nullopt});
    note(fmt::format("{}: {} adds {}{}{}", step_, inviter.user, invitee.user,
                     committed ? "" : " (commits: " + committed.error().display() + ")",
                     welcomed ? "" : " (welcome: " + welcomed.error().display() + ")"));
  }
  void remove(Member& owner, Member& gone) {
    auto removed = run(groups::remove_member_from_group(owner.handle(), group_, gone.user, owner.user));
    ASSERT_TRUE(removed) << removed.error().display() << "\n" << trail();
    gone.intervals.back().until = log_head();
    note(fmt::format("{}: {} removes {}", step_, owner.user, gone.user));
  }
  // One of send, ingest or self-update in a second process of the member, killed at a
  // random commit (or done before it); then the member starts again.
  void killed(Member& m) {
    const int what = std::uniform_int_distribution<int>(0, 2)(random_);
    const int at = std::uniform_int_distribution<int>(1, 8)(random_);
    auto id = outbox::new_message_id();
    ASSERT_TRUE(id);
    close(m);
    const nlohmann::json orders{{"dir", m.dir.string()},
                                {"user", m.user},
                                {"device", m.device},
                                {"db_key", m.db_key},
                                {"account_seed", api::hex_encode(m.account_seed)},
                                {"api_url", testbed_.https_url("")},
                                {"pin", api::hex_encode(testbed_.pin())},
                                {"group", group_},
                                {"channel", channel_},
                                {"step", step_},
                                {"what", what},
                                {"at", at},
                                {"id", *id}};
    const pid_t child = spawn_test_child("DISABLED_EpochInterleavingStep.*", orders);
    ASSERT_GT(child, 0) << "the step's process did not start";
    // A step takes seconds; minutes mean it hangs, and the stacks say where.
    const ChildEnd end = wait_for_test_child(child, std::chrono::minutes(5));
    ASSERT_FALSE(end.hung) << m.user << "'s step process hung:\n" << end.stacks << trail();
    const int status = end.status;
    const bool died = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(died || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status << " (exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n" << trail();
    if (died) ++kills_;
    note(fmt::format("{}: {} {} in a process {} at commit {}", step_, m.user,
                     what == 0 ? "sends " + *id : what == 1 ? std::string("ingests") : std::string("updates its leaf"),
                     died ? "killed" : "that ended before", at));
    open(m);
    if (HasFatalFailure()) return;
    // A message whose row the killed process stored is durable: the outbox owes its delivery.
    if (what == 0 && has_message_row(m, *id)) sent_.push_back({*id, m.user});
    auto flushed = run(outbox::flush_outbox(m.handle()));
    if (!flushed) note(fmt::format("{}: {} flush after the kill: {}", step_, m.user, flushed.error().display()));
  }

  struct Row {
    std::string id;
    std::string sender;
    std::optional<std::string> content;
    bool undecryptable = false;
    std::optional<std::string> send_state;  // set while the outbox still holds the row
  };
  // The member's rows of the channel in the order the reading commands give them.
  std::vector<Row> rows_of(Member& m) {
    std::vector<Row> out;
    under_db_lock(m.state(), [&](core::db::Connection& db) {
      auto stmt = db.prepare("SELECT id, sender_id, content, undecryptable IS NOT NULL, send_state FROM message "
                             "WHERE conversation_id = ?1 ORDER BY sent_at, id",
                             {std::string_view(channel_)});
      ASSERT_TRUE(stmt);
      while (true) {
        auto row = stmt->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        out.push_back(Row{*stmt->text(0), *stmt->text(1), *stmt->optional_text(2), *stmt->integer(3) != 0,
                          *stmt->optional_text(4)});
      }
    });
    return out;
  }

  // Every message sent stands in the log exactly once.
  void check_sent(const std::map<std::string, std::vector<std::int64_t>>& logged) {
    for (const auto& [id, sender] : sent_) {
      auto at = logged.find(id);
      const std::size_t times = at == logged.end() ? 0 : at->second.size();
      EXPECT_EQ(times, 1u) << sender << "'s message " << id << " stands in the log " << times << " times\n"
                           << lines_naming(id) << trail();
    }
  }

  void check_member(Member& m, const std::map<std::string, std::int64_t>& logged) {
    SCOPED_TRACE(m.user);
    const std::vector<Row> rows = rows_of(m);
    std::set<std::string> contents;
    std::int64_t last_seq = 0;
    std::set<std::int64_t> held;
    std::set<std::int64_t> received;  // the held messages other members sent
    for (const auto& row : rows) {
      // A sender's own message that never went out (its send state set) was not sent.
      if (row.send_state) continue;
      EXPECT_FALSE(row.undecryptable) << row.id << " is undecryptable\n" << lines_naming(row.id) << trail();
      if (!row.undecryptable) {
        EXPECT_TRUE(contents.insert(row.content.value_or("")).second) << row.id << " is stored twice";
      }
      auto seq = logged.find(row.id);
      ASSERT_NE(seq, logged.end()) << row.id << " is no message of the log";
      EXPECT_GT(seq->second, last_seq) << row.id << " is out of the log's order\n" << trail();
      last_seq = seq->second;
      held.insert(seq->second);
      if (row.sender != m.user) received.insert(seq->second);
    }
    for (const auto& interval : m.intervals) {
      std::vector<std::int64_t> wanted;
      for (const auto& [id, seq] : logged)
        if (seq > interval.after && (!interval.until || seq <= *interval.until)) wanted.push_back(seq);
      std::sort(wanted.begin(), wanted.end());
      // A membership still running: all of it. One a removal ended: all up to the last one
      // received from another member (the service no longer hands a removed device anything),
      // without a hole. The member's own later sends are held whether or not it read on, so
      // they mark no point it had read to.
      std::size_t upto = wanted.size();
      if (interval.until) {
        while (upto > 0 && !received.contains(wanted[upto - 1])) --upto;
      }
      for (std::size_t i = 0; i < upto; ++i)
        EXPECT_TRUE(held.contains(wanted[i])) << "the message at seq " << wanted[i] << " is missing (membership after "
                                              << interval.after << ")\n" << trail();
    }
  }

  struct Sent {
    std::string id;
    std::string sender;
  };
  std::vector<Sent> sent_;
  int kills_ = 0;  // kill steps whose process really died of SIGKILL
  std::vector<Member> members_;
  std::string group_;
  std::string channel_;
  std::uint64_t seed_ = kDefaultSeed;
  std::mt19937_64 random_;
  int step_ = 0;
  std::vector<std::string> steps_;
};

TEST_F(EpochInterleaving, EveryMemberEndsWithEveryMessageOfItsMembershipsOnceInOrderAndReadable) {
  Member& owner = members_[0];
  create_group(owner);
  ASSERT_FALSE(HasFatalFailure());
  add(owner, members_[1]);
  ASSERT_FALSE(HasFatalFailure());
  for (step_ = 1; step_ <= kSteps; ++step_) {
    const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
    std::vector<Member*> in = members_where(true);
    std::vector<Member*> out = members_where(false);
    if (roll < 38) {
      send(*pick(in));
    } else if (roll < 62) {
      ingest(*pick(in));
    } else if (roll < 70 && !out.empty()) {
      add(*pick(in), *pick(out));
    } else if (roll < 76 && in.size() > 2) {
      std::vector<Member*> others;
      for (Member* m : in)
        if (m != &owner) others.push_back(m);
      remove(owner, *pick(others));
    } else if (roll < 84) {
      self_update(*pick(in));
    } else if (roll < 92) {
      restart(*pick(members_where(true)));
    } else {
      killed(*pick(in));
    }
    ASSERT_FALSE(HasFatalFailure()) << trail();
  }
  // Everyone still in reads to the end.
  for (int round = 0; round < 2; ++round) {
    for (Member* m : members_where(true)) {
      (void)run(outbox::flush_outbox(m->handle()));
      ingest(*m);
    }
  }
  const auto log = logged_messages();
  ASSERT_FALSE(log.empty());
  check_sent(log);
  std::map<std::string, std::int64_t> logged;
  for (const auto& [id, seqs] : log) logged[id] = seqs.front();
  for (Member* m : members_where(true)) {
    for (const auto& row : rows_of(*m))
      EXPECT_FALSE(row.send_state) << m->user << " still holds " << row.id << " unsent (" << *row.send_state << ")\n"
                                   << lines_naming(row.id) << trail();
  }
  for (auto& m : members_) check_member(m, logged);
  EXPECT_GT(kills_, 0) << "no kill step killed its process\n" << trail();
}


// The second process of a killed step: the member's device opened afresh on its data
// directory, one send, ingest or self-update, killed at the commit its orders name (or
// ending before it). Only ever run by the test above, which hands it its orders.
TEST(DISABLED_EpochInterleavingStep, RunsTheStepItIsOrdered) {
  const auto orders = test_child_orders();
  if (!orders) GTEST_SKIP() << "runs only as a step's process";
  const auto& o = *orders;
  auto seed = api::hex_decode(o["account_seed"].get<std::string>());
  auto pin_bytes = api::hex_decode(o["pin"].get<std::string>());
  if (!seed || !pin_bytes || pin_bytes->size() != 32) ::_exit(4);
  core::net::CertificatePin pin{};
  std::copy(pin_bytes->begin(), pin_bytes->end(), pin.begin());
  const std::string user = o["user"], group = o["group"], channel = o["channel"], id = o["id"];
  const int what = o["what"], step = o["step"];
  KillAtCommit killer{.at = o["at"].get<int>()};
  auto child = open_child_device(ChildDeviceSpec{.dir = o["dir"].get<std::string>(),
                                                 .user = user,
                                                 .device = o["device"].get<std::string>(),
                                                 .db_key = o["db_key"].get<std::uint8_t>(),
                                                 .account_seed = crypto::Bytes(seed->begin(), seed->end()),
                                                 .session_token = "session-" + user},
                                 o["api_url"].get<std::string>(), pin);
  child->on_commit(kill_at_commit, &killer);
  auto state = child->state();
  if (what == 0) {
    (void)child->wait(outbox::run_send_message(
        state, outbox::SendMessageRequest{.conversation_id = channel,
                                          .sender_id = user,
                                          .content = fmt::format("step {} from {}", step, user),
                                          .message_id = id}));
  } else if (what == 1) {
    (void)child->wait(engine::ingest_channel_envelopes(state, user, channel));
  } else {
    (void)state->db()->connection->execute("DELETE FROM mls_self_update WHERE conversation_id = ?1",
                                           {std::string_view(group)});
    (void)child->wait(mls::self_update_if_due(state, group, user));
  }
  (void)state->wait_for_tasks(std::chrono::seconds(20));
  ::_exit(0);
}
}  // namespace
}  // namespace venlox::engine::testing
