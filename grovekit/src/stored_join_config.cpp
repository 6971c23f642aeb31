/*
 * Reads and writes a group's join settings as JSON, as text or as nlohmann values. Each record
 * reader gives read_record a table of field names and a callback that receives the field's
 * position in it, so tables and callbacks must change together. Enum tables work alike: read_enum
 * returns a position that is cast to the enum, and the writer indexes the same table to get the
 * name. Values are dumped to text before reading and parsed from the written text, so one reader
 * and one writer serve both forms.
 */
#include "grovekit/stored_join_config.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "stored_secrets.hpp"

namespace grovekit {

namespace {

// Each position must equal the matching enumerator's numeric value, because reading casts the
// position to the enum and writing indexes the table with the enum. Reordering the entries would
// change the meaning of settings already stored.
constexpr VariantShape kOutgoing[] = {{"AlwaysCiphertext", VariantKind::Unit}, {"AlwaysPlaintext", VariantKind::Unit}};
constexpr VariantShape kIncoming[] = {
    {"AlwaysCiphertext", VariantKind::Unit}, {"AlwaysPlaintext", VariantKind::Unit}, {"Mixed", VariantKind::Unit}};
constexpr VariantShape kPolicyVariants[] = {{"MaxEpochs", VariantKind::Newtype}, {"KeepAll", VariantKind::Unit}};

constexpr FieldShape kWireFormatFields[] = {{"outgoing"}, {"incoming"}};
constexpr FieldShape kSenderRatchetFields[] = {{"out_of_order_tolerance"}, {"maximum_forward_distance"}};
// Positions select the case in read_join_config and also fix the field order when the record is
// stored as an array. A new field needs its own case, or it would fall into the default.
constexpr FieldShape kJoinConfigFields[] = {{"wire_format_policy"},        {"padding_size"},
                                           {"past_epoch_deletion_policy"}, {"number_of_resumption_psks"},
                                           {"use_ratchet_tree_extension"}, {"sender_ratchet_configuration"}};
// The second name leads to position 2, the deletion policy. An object that holds both names is
// refused as having a duplicate field.
constexpr FieldAlias kJoinConfigAliases[] = {{"max_past_epochs", 2}};

// The bare number for keep-all: 18446744073709551615 is written for it and reads back as
// PastEpochDeletionPolicy::all().
constexpr std::uint64_t kKeepAllNumber = UINT64_MAX;

}  // namespace

JsonResult<MlsGroupJoinConfig> read_join_config(JsonIn& in) {
  MlsGroupJoinConfig c;
  GK_CHECK(read_record(in, RecordShape{"MlsGroupJoinConfig", kJoinConfigFields, kJoinConfigAliases},
                       [&](std::size_t i) -> JsonResult<void> {
                         switch (i) {
                           case 0: {
                             GK_TRY(v, read_wire_format_policy(in));
                             c.wire_format_policy = v;
                             return {};
                           }
                           case 1: {
                             GK_TRY(v, read_usize(in));
                             c.padding_size = v;
                             return {};
                           }
                           case 2: {
                             GK_TRY(v, read_past_epoch_deletion_policy(in));
                             c.past_epoch_deletion_policy = v;
                             return {};
                           }
                           case 3: {
                             GK_TRY(v, read_usize(in));
                             c.number_of_resumption_psks = v;
                             return {};
                           }
                           case 4: {
                             GK_TRY(v, in.boolean());
                             c.use_ratchet_tree_extension = v;
                             return {};
                           }
                           default: {
                             GK_TRY(v, read_sender_ratchet_configuration(in));
                             c.sender_ratchet_configuration = v;
                             return {};
                           }
                         }
                       }));
  return c;
}

namespace {

template <class T, class F>
JsonResult<T> from_value(const nlohmann::json& value, F&& read) {
  // Source::Value changes some checks and messages on the way, such as the length reported for an
  // overlong array and the single-key check in read_enum.
  const std::string text = value.dump();
  return read_whole<T>(text, std::forward<F>(read), JsonIn::Source::Value);
}

}  // namespace

std::uint64_t max_past_epochs(const PastEpochDeletionPolicy& policy) {
  // A finite count above kKeepAllMaxEpochs is cut down to it, so such a policy and keep-all give
  // the same number.
  return policy.keep_all ? kKeepAllMaxEpochs : std::min(policy.max_epochs, kKeepAllMaxEpochs);
}

bool operator==(const MlsGroupJoinConfig& a, const MlsGroupJoinConfig& b) {
  // A setting left out of this chain would let two configs that differ only there compare equal.
  return a.wire_format_policy == b.wire_format_policy && a.padding_size == b.padding_size &&
         a.past_epoch_deletion_policy == b.past_epoch_deletion_policy &&
         a.number_of_resumption_psks == b.number_of_resumption_psks &&
         a.use_ratchet_tree_extension == b.use_ratchet_tree_extension &&
         a.sender_ratchet_configuration.out_of_order_tolerance == b.sender_ratchet_configuration.out_of_order_tolerance &&
         a.sender_ratchet_configuration.maximum_forward_distance ==
             b.sender_ratchet_configuration.maximum_forward_distance;
}

JsonResult<WireFormatPolicy> read_wire_format_policy(JsonIn& in) {
  WireFormatPolicy p;
  GK_CHECK(read_record(in, RecordShape{"WireFormatPolicy", kWireFormatFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) {
      // Both enum tables hold unit variants alone, so read_enum never reaches the payload reader
      // and an empty one will do. A variant with a payload would need a real one.
      GK_TRY(v, read_enum(in, kOutgoing, {}));
      p.outgoing = static_cast<OutgoingWireFormatPolicy>(v);
    } else {
      GK_TRY(v, read_enum(in, kIncoming, {}));
      p.incoming = static_cast<IncomingWireFormatPolicy>(v);
    }
    return {};
  }));
  return p;
}

JsonResult<SenderRatchetConfiguration> read_sender_ratchet_configuration(JsonIn& in) {
  SenderRatchetConfiguration c;
  GK_CHECK(read_record(in, RecordShape{"SenderRatchetConfiguration", kSenderRatchetFields},
                       [&](std::size_t i) -> JsonResult<void> {
                         // Both fields are u32, so one read serves them and the position only
                         // picks the target.
                         GK_TRY(v, read_u32(in));
                         (i == 0 ? c.out_of_order_tolerance : c.maximum_forward_distance) = v;
                         return {};
                       }));
  return c;
}

JsonResult<PastEpochDeletionPolicy> read_past_epoch_deletion_policy(JsonIn& in) {
  // Two trials over the captured value: a bare number, then the tagged forms. Their
  // own errors are not reported.
  GK_TRY(text, in.capture_value());
  // The capture has already moved the outer reader past the value, so each trial starts afresh on
  // the same text. For example, 5 gives max(5) here, while "KeepAll" and {"MaxEpochs":5} fail this
  // trial and go on to the next.
  auto as_number = read_whole<PastEpochDeletionPolicy>(text, [](JsonIn& t) -> JsonResult<PastEpochDeletionPolicy> {
    GK_TRY(n, read_usize(t));
    return n == kKeepAllNumber ? PastEpochDeletionPolicy::all() : PastEpochDeletionPolicy::max(n);
  }, in.source());
  if (as_number) return as_number;
  auto tagged = read_whole<PastEpochDeletionPolicy>(text, [](JsonIn& t) -> JsonResult<PastEpochDeletionPolicy> {
    std::uint64_t n = 0;
    // The callback runs for MaxEpochs alone; KeepAll has no payload and leaves n at 0, which is
    // then not used.
    GK_TRY(v, read_enum(t, kPolicyVariants, [&](std::size_t) -> JsonResult<void> {
      GK_TRY(count, read_usize(t));
      n = count;
      return {};
    }));
    return v == 0 ? PastEpochDeletionPolicy::max(n) : PastEpochDeletionPolicy::all();
  }, in.source());
  if (tagged) return tagged;
  return std::unexpected(in.error("data did not match any variant of untagged enum Format"));
}

std::string write_join_config_json(const MlsGroupJoinConfig& c) {
  JsonOut out;
  out.begin_object();
  out.key("wire_format_policy").begin_object();
  out.key("outgoing").string(kOutgoing[static_cast<std::size_t>(c.wire_format_policy.outgoing)].name);
  out.key("incoming").string(kIncoming[static_cast<std::size_t>(c.wire_format_policy.incoming)].name);
  out.end_object();
  out.key("padding_size").number(c.padding_size);
  const auto& policy = c.past_epoch_deletion_policy;
  // The policy is written as a bare number whichever form it was read from, so {"MaxEpochs":5}
  // comes back out as 5.
  out.key("past_epoch_deletion_policy").number(policy.keep_all ? kKeepAllNumber : policy.max_epochs);
  out.key("number_of_resumption_psks").number(c.number_of_resumption_psks);
  out.key("use_ratchet_tree_extension").boolean(c.use_ratchet_tree_extension);
  out.key("sender_ratchet_configuration").begin_object();
  out.key("out_of_order_tolerance").number(c.sender_ratchet_configuration.out_of_order_tolerance);
  out.key("maximum_forward_distance").number(c.sender_ratchet_configuration.maximum_forward_distance);
  out.end_object();
  out.end_object();
  // Copied because the view points into the buffer of out, which is wiped and released on return.
  return std::string(out.view());
}

JsonResult<MlsGroupJoinConfig> read_join_config_json(std::string_view text) {
  return read_whole<MlsGroupJoinConfig>(text, [](JsonIn& in) { return read_join_config(in); });
}

nlohmann::json join_config_to_json_value(const MlsGroupJoinConfig& config) {
  return nlohmann::json::parse(write_join_config_json(config));
}

JsonResult<MlsGroupJoinConfig> join_config_from_json_value(const nlohmann::json& value) {
  return from_value<MlsGroupJoinConfig>(value, [](JsonIn& in) { return read_join_config(in); });
}
JsonResult<WireFormatPolicy> wire_format_policy_from_json_value(const nlohmann::json& value) {
  return from_value<WireFormatPolicy>(value, read_wire_format_policy);
}
JsonResult<PastEpochDeletionPolicy> past_epoch_deletion_policy_from_json_value(const nlohmann::json& value) {
  return from_value<PastEpochDeletionPolicy>(value, read_past_epoch_deletion_policy);
}
JsonResult<SenderRatchetConfiguration> sender_ratchet_configuration_from_json_value(const nlohmann::json& value) {
  return from_value<SenderRatchetConfiguration>(value, read_sender_ratchet_configuration);
}

}  // namespace grovekit
