#pragma once
// The body of a commit submission (POST /v1/commits): the commit of one epoch with the
// Welcomes of the devices it adds and, optionally, the new epoch's GroupInfo. Declared once
// and shared with the testbed, which queues each Welcome for its device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"

namespace venlox::core {

inline constexpr std::string_view kCommitsPath = "/v1/commits";

// One added device's Welcome, standard base64.
struct WelcomeDelivery {
  std::string recipient_id;
  std::string recipient_device_id;
  std::string welcome;
  friend bool operator==(const WelcomeDelivery&, const WelcomeDelivery&) = default;
};

struct CommitSubmission {
  std::string conversation_id;
  std::int64_t generation = 0;
  std::int64_t based_on_epoch = 0;
  std::optional<std::int64_t> closes_epoch;
  std::string sender_id;
  std::string commit;  // the MLS commit message, standard base64
  std::optional<std::string> added_user_id;
  std::optional<std::string> added_device_ids;
  std::optional<std::string> group_info;
  std::vector<WelcomeDelivery> welcomes;
};

const api::WireRecord<WelcomeDelivery>& wire_record(std::type_identity<WelcomeDelivery>);
const api::WireRecord<CommitSubmission>& wire_record(std::type_identity<CommitSubmission>);

}  // namespace venlox::core
