#pragma once
// The task's ingest state, passed down explicitly to whatever may start an ingest of a
// conversation (the MLS code asks for one through the engine's group-change services): the
// conversations whose guarded passes enclose this code (absent outside any), whether welcome
// polls are only marked owed here (inside a catch-up pass or a poll), and the catch-up marker.
#include <optional>
#include <set>
#include <string>

#include "venlox/engine/mls/catch_up_marker.hpp"

namespace venlox::engine {

struct IngestContext {
  std::optional<std::set<std::string>> ingest_scope;
  bool welcome_poll_deferred = false;
  CatchUpMarker catch_up;
};

}  // namespace venlox::engine
