#pragma once
// What one program run keeps outside any account: the runtime it works on, the server it
// talks to and the transport to it, the staged attachments and the start-up slots. Start-up
// creates one and hands it to every account session (AppState) it opens; nothing of it is a
// process-wide static, so a test may create several.
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "venlox/core/accounts_index.hpp"
#include "venlox/core/auto_lock_record.hpp"
#include "venlox/core/net/net_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/server/server_context.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/core/startup_slots.hpp"

namespace venlox::core {

class ProcessContext {
 public:
  explicit ProcessContext(Runtime& runtime) : runtime_(runtime), pin_check_mutex_(runtime.executor()) {}
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

  Runtime& runtime() { return runtime_; }
  net::NetContext& net() { return net_; }
  ServerContext& server() { return server_; }
  StagedTable& staged() { return staged_; }
  StartupSlots& startup() { return startup_; }
  // Threads for the blocking exchanges of server probes (deployment document, identity
  // proof, client policy), kept apart from the runtime's blocking pool so that a slow
  // server cannot hold up file and crypto work.
  boost::asio::thread_pool& request_pool() { return request_pool_; }
  // Taken by every change of accounts.json made in this run.
  AccountsIndexLock& accounts_index_lock() { return accounts_index_lock_; }
  // Serialises the bookkeeping of every PIN check of this run (pin.lock extends it to
  // other processes); never held during the key derivation.
  AsyncMutex& pin_check_mutex() { return pin_check_mutex_; }
  AutoLockRecord& auto_lock() { return auto_lock_; }
  // The in-memory records features keep for the whole run (process_slots_of).
  FeatureSlots& feature_slots() { return feature_slots_; }

 private:
  Runtime& runtime_;
  net::NetContext net_;
  ServerContext server_;
  StagedTable staged_;
  StartupSlots startup_;
  AccountsIndexLock accounts_index_lock_;
  AsyncMutex pin_check_mutex_;
  AutoLockRecord auto_lock_;
  FeatureSlots feature_slots_;
  // Last, so it is joined before anything above goes.
  boost::asio::thread_pool request_pool_{2};
};

}  // namespace venlox::core
