#pragma once
// What the Discord relay signs when a member has signed in to Discord for a claim: the key it
// signed with, the Discord account, the claim's nonce and when it was issued (milliseconds
// since the epoch). The relay's stand-in writes it and every group member reads it through
// this one record; its text is signed as written, keys in this order.
#include <cstdint>
#include <string>
#include <type_traits>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

struct DiscordAttestationPayload {
  std::uint8_t v = 0;
  std::string kid;
  std::string discord_user_id;
  std::string n;
  std::int64_t iat = 0;
};

const WireRecord<DiscordAttestationPayload>& wire_record(std::type_identity<DiscordAttestationPayload>);

}  // namespace venlox::api
