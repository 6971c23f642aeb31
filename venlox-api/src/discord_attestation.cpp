/*
 * Pairs the members of DiscordAttestationPayload with their JSON names in a constant table, which
 * wire_record returns by reference; the table has static storage, so the reference stays valid
 * while the program runs.
 */
#include "venlox/api/discord_attestation.hpp"

namespace venlox::api {

namespace {

constexpr WireField<DiscordAttestationPayload> kPayloadFields[] = {
    field<&DiscordAttestationPayload::v>("v"), field<&DiscordAttestationPayload::kid>("kid"),
    field<&DiscordAttestationPayload::discord_user_id>("discord_user_id"),
    field<&DiscordAttestationPayload::n>("n"), field<&DiscordAttestationPayload::iat>("iat")};
constexpr WireRecord<DiscordAttestationPayload> kPayload{"struct AttestationPayload", kPayloadFields};

}  // namespace

const WireRecord<DiscordAttestationPayload>& wire_record(std::type_identity<DiscordAttestationPayload>) {
  return kPayload;
}

}  // namespace venlox::api
