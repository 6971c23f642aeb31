#pragma once
// What one program run keeps outside any account: the runtime it works on, the server it
// talks to and the transport to it, the staged attachments and the start-up slots. Start-up
// creates one and hands it to every account session (AppState) it opens; nothing of it is a
// process-wide static, so a test may create several.
#include <memory>

#include "venlox/core/accounts_index.hpp"
#include "venlox/core/net/net_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/server/server_context.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/core/startup_slots.hpp"

namespace venlox::core {

class ProcessContext {
 public:
  explicit ProcessContext(Runtime& runtime) : runtime_(runtime) {}
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

  Runtime& runtime() { return runtime_; }
  net::NetContext& net() { return net_; }
  ServerContext& server() { return server_; }
  StagedTable& staged() { return staged_; }
  StartupSlots& startup() { return startup_; }
  // Taken by every change of accounts.json made in this run.
  AccountsIndexLock& accounts_index_lock() { return accounts_index_lock_; }

 private:
  Runtime& runtime_;
  net::NetContext net_;
  ServerContext server_;
  StagedTable staged_;
  StartupSlots startup_;
  AccountsIndexLock accounts_index_lock_;
};

}  // namespace venlox::core
