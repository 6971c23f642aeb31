#pragma once
// What the delivery service can read of the MLS messages members hand it without holding
// any group secret: the group id and epoch a commit is framed for, whether a new member
// sent it (an external commit, whose proposals travel in the clear), and of a GroupInfo
// its group, epoch and the leaves its tree holds for one device.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/crypto/bytes.hpp"

namespace venlox::testbed {

struct CommitFraming {
  crypto::Bytes group_id;
  std::uint64_t epoch = 0;
  bool external = false;                      // sent by a new member
  std::vector<std::uint32_t> removed_leaves;  // of an external commit, its Remove proposals
};

// A standard-base64 MLS message holding a commit; the text says what does not fit.
std::expected<CommitFraming, std::string> read_commit_framing(std::string_view commit_base64);

struct GroupInfoFraming {
  crypto::Bytes group_id;
  std::uint64_t epoch = 0;
};

// A standard-base64 MLS message holding a GroupInfo.
std::expected<GroupInfoFraming, std::string> read_group_info_framing(std::string_view group_info_base64);

// The leaf indices of the GroupInfo's ratchet tree whose credential is `identity`
// ("<user id>:<device id>"); an error when the GroupInfo or its tree does not read.
std::expected<std::vector<std::uint32_t>, std::string> leaves_of_identity(std::string_view group_info_base64,
                                                                         std::string_view identity);

}  // namespace venlox::testbed
