/*
 * Ties the two submission structs to their wire form: each table pairs a struct member with its
 * JSON key, and each record joins a table with the struct's name. Generic wire code reaches the
 * right record through the wire_record overload for that type.
 */
#include "venlox/core/ds/commit_submission.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::field;
using api::WireField;

constexpr WireField<WelcomeDelivery> kDeliveryFields[] = {
    field<&WelcomeDelivery::recipient_id>("recipient_id"),
    field<&WelcomeDelivery::recipient_device_id>("recipient_device_id"), field<&WelcomeDelivery::welcome>("welcome")};
constexpr api::WireRecord<WelcomeDelivery> kDelivery{"struct WelcomeDelivery", kDeliveryFields};

// The key strings are the wire contract, so a member can be renamed here but its string cannot.
// Only welcomes is marked Absent::or_default, so an absent key there reads as the default value.
constexpr WireField<CommitSubmission> kSubmissionFields[] = {
    field<&CommitSubmission::conversation_id>("conversation_id"),
    field<&CommitSubmission::generation>("generation"),
    field<&CommitSubmission::based_on_epoch>("based_on_epoch"),
    field<&CommitSubmission::closes_epoch>("closes_epoch"),
    field<&CommitSubmission::sender_id>("sender_id"),
    field<&CommitSubmission::commit>("commit"),
    field<&CommitSubmission::added_user_id>("added_user_id"),
    field<&CommitSubmission::added_device_ids>("added_device_ids"),
    field<&CommitSubmission::group_info>("group_info"),
    field<&CommitSubmission::welcomes>("welcomes", Absent::or_default)};
constexpr api::WireRecord<CommitSubmission> kSubmission{"struct CommitSubmission", kSubmissionFields};

}  // namespace

const api::WireRecord<WelcomeDelivery>& wire_record(std::type_identity<WelcomeDelivery>) { return kDelivery; }
const api::WireRecord<CommitSubmission>& wire_record(std::type_identity<CommitSubmission>) { return kSubmission; }

}  // namespace venlox::core
