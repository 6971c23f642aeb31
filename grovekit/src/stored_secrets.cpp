/*
 * Writes and reads the secret state of a group as JSON: epoch secrets, message secrets with their
 * secret tree and sender ratchets, and the store of past epochs. The secret tree has two forms.
 * The full one lists every slot and is used inside message secrets; the compact one lists filled
 * slots only and can leave the ratchets to rows of their own, one for each leaf. Those rows carry
 * their epoch, and the labels for the tree and the rows alternate with the epoch read from the
 * serialized group context. The text writers return a Secret because the text itself holds key
 * material.
 */
#include "stored_secrets.hpp"

#include "grovekit/persistence.hpp"
#include "stored_nodes.hpp"

namespace grovekit {

namespace {

using enum VariantKind;

// A secret is nested in two records, {"secret":{"value":{"vec":[...]}}}. This table is the inner
// level and kSecretFields the outer one.
constexpr FieldShape kValueFields[] = {{"value"}};
constexpr FieldShape kSecretFields[] = {{"secret"}};
constexpr FieldShape kGroupEpochSecretsFields[] = {
    {"init_secret"}, {"exporter_secret"}, {"epoch_authenticator"}, {"external_secret"}, {"resumption_psk"}};
// Field positions are what the readers switch on, here and in the other tables. "added_at" may be
// missing from a stored text, and the time is then empty.
constexpr FieldShape kMessageSecretsFields[] = {{"sender_data_secret"}, {"membership_key"},
                                               {"confirmation_key"},   {"serialized_context"},
                                               {"secret_tree"},        {"added_at", FieldPresence::Defaulted}};
constexpr FieldShape kTimeFields[] = {{"secs_since_epoch"}, {"nanos_since_epoch"}};
constexpr FieldShape kSecretTreeFields[] = {{"own_index"},
                                           {"leaf_nodes"},
                                           {"parent_nodes"},
                                           {"handshake_sender_ratchets"},
                                           {"application_sender_ratchets"},
                                           {"size"}};
constexpr FieldShape kRatchetSecretFields[] = {{"secret"}, {"generation"}};
constexpr FieldShape kDecryptionRatchetFields[] = {{"past_secrets"}, {"ratchet_head"}};
constexpr FieldShape kDualUseFields[] = {{"ratchet_head"}};
constexpr FieldShape kAeadKeyFields[] = {{"aead_mode"}, {"value"}};
constexpr FieldShape kStoreFields[] = {{"max_epochs"}, {"past_epoch_trees"}, {"message_secrets"}};
constexpr FieldShape kEpochTreeFields[] = {{"epoch"}, {"message_secrets"}, {"leaves"}};
constexpr FieldShape kMemberFields[] = {{"index"}, {"credential"}, {"encryption_key"}, {"signature_key"}};

// "DualUse" is accepted when reading but never written.
constexpr VariantShape kSenderRatchetVariants[] = {
    {"EncryptionRatchet", Newtype}, {"DecryptionRatchet", Newtype}, {"DualUse", Newtype}};
// Position plus one is the numeric value of the AEAD mode, so the order must follow that
// enumeration.
constexpr VariantShape kAeadModes[] = {{"Aes128Gcm", Unit}, {"Aes256Gcm", Unit}, {"ChaCha20Poly1305", Unit}};

constexpr std::uint64_t kNanosPerSecond = 1000000000;
// The largest signed 64-bit value, since the seconds are kept in an std::int64_t.
constexpr std::uint64_t kMaxSeconds = 9223372036854775807ULL;

// ---- Secrets

void write_secret(JsonOut& out, const Secret& s) {
  // The inner level only; write_named_secret adds the outer "secret" record.
  out.begin_object().key("value").vl_bytes(s.view()).end_object();
}

JsonResult<Secret> read_secret(JsonIn& in) {
  Secret s;
  GK_CHECK(read_record(in, RecordShape{"Secret", kValueFields},
                       [&](std::size_t) { return assign_to(s, read_secret_vl_bytes(in)); }));
  return s;
}

// One writer serves all the kinds of secret, because the record name is not part of the text.
void write_named_secret(JsonOut& out, const Secret& s) {
  out.begin_object().key("secret");
  write_secret(out, s);
  out.end_object();
}

// `record` names the kind of secret being read; the shape is the same for each of them.
JsonResult<Secret> read_named_secret(JsonIn& in, std::string_view record) {
  Secret s;
  GK_CHECK(read_record(in, RecordShape{record, kSecretFields}, [&](std::size_t) { return assign_to(s, read_secret(in)); }));
  return s;
}

// ---- Time

using AddedAt = std::pair<std::int64_t, std::uint32_t>;

// An empty time is written as null. That differs from a missing field, but both read back as
// empty.
void write_time(JsonOut& out, const std::optional<AddedAt>& t) {
  if (!t) {
    out.null();
    return;
  }
  if (t->first < 0) out.fail("a time before 1970-01-01 00:00:00 UTC cannot be stored");
  out.begin_object();
  // A negative time has already failed the output, yet a number still has to be written. Clamping
  // to 0 keeps -1 from turning into 18446744073709551615 in the cast.
  out.key("secs_since_epoch").number(static_cast<std::uint64_t>(std::max<std::int64_t>(t->first, 0)));
  out.key("nanos_since_epoch").number(t->second);
  out.end_object();
}

// Accepts null, or seconds with nanoseconds in which the nanoseconds may exceed one second.
JsonResult<std::optional<AddedAt>> read_time(JsonIn& in) {
  GK_TRY(is_null, in.take_null());
  if (is_null) return std::optional<AddedAt>{};
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  GK_CHECK(read_record(in, RecordShape{"SystemTime", kTimeFields, {}, true}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(secs, read_u64(in));
    return assign_to(nanos, read_u32(in));
  }));
  // Whole seconds are moved out of the nanoseconds: 10 s and 2500000000 ns become 12 s and
  // 500000000 ns. As `nanos` has 32 bits, the carry is at most 4.
  if (nanos >= kNanosPerSecond) {
    const std::uint64_t carry = nanos / kNanosPerSecond;
    // Tested before the addition, because an unsigned sum would wrap round to a small and
    // seemingly valid time.
    if (secs > UINT64_MAX - carry) return std::unexpected(in.error("overflow deserializing SystemTime epoch offset"));
    secs += carry;
    nanos = static_cast<std::uint32_t>(nanos % kNanosPerSecond);
  }
  // Comes after the carry on purpose: 9223372036854775807 s with 1000000000 ns passes the limit
  // only once the carry is added. It also makes the cast to a signed value below exact.
  if (secs > kMaxSeconds) return std::unexpected(in.error("overflow deserializing SystemTime"));
  return std::optional<AddedAt>(AddedAt{static_cast<std::int64_t>(secs), nanos});
}

// ---- Sender ratchets

void write_ratchet_secret(JsonOut& out, const RatchetSecret& r) {
  out.begin_object().key("secret");
  write_secret(out, r.secret);
  out.key("generation").number(r.generation);
  out.end_object();
}

JsonResult<RatchetSecret> read_ratchet_secret(JsonIn& in) {
  RatchetSecret r;
  GK_CHECK(read_record(in, RecordShape{"RatchetSecret", kRatchetSecretFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(r.secret, read_secret(in));
    return assign_to(r.generation, read_u32(in));
  }));
  return r;
}

// Gives a pair, [{"aead_mode":...,"value":...},[nonce bytes]], with the nonce as a plain array of
// numbers.
void write_key_material(JsonOut& out, const KeyMaterial& k) {
  out.begin_array();
  out.begin_object();
  const auto mode = static_cast<std::size_t>(k.key.aead_mode);
  // Modes 1 to 3 have names. Any other value fails the output, and the empty name on the next line
  // only keeps the table index in range while the writing goes on.
  if (mode < 1 || mode > std::size(kAeadModes)) out.fail("an AEAD mode without a stored name");
  out.key("aead_mode").string(mode >= 1 && mode <= std::size(kAeadModes) ? kAeadModes[mode - 1].name : "");
  out.key("value").vl_bytes(k.key.key.view());
  out.end_object();
  out.bytes(k.nonce);
  out.end_array();
}

// Starts from a valid mode and an empty key, which the fields then replace.
JsonResult<KeyMaterial> read_key_material(JsonIn& in) {
  KeyMaterial k{{venlox::crypto::AeadAlg::Aes128Gcm, Secret{}}, {}};
  GK_CHECK(read_tuple(in, 2, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0)
      return read_record(in, RecordShape{"AeadKey", kAeadKeyFields}, [&](std::size_t f) -> JsonResult<void> {
        if (f == 1) return assign_to(k.key.key, read_secret_vl_bytes(in));
        GK_TRY(mode, read_enum(in, kAeadModes, {}));
        // The reverse of the writer's `mode - 1`: "Aes256Gcm" at position 1 becomes mode 2.
        k.key.aead_mode = static_cast<venlox::crypto::AeadAlg>(mode + 1);
        return {};
      });
    // The nonce has a fixed length, so it is read as a tuple straight into its slots, and each
    // number must fit in a byte.
    return read_tuple(
        in, kAeadNonceLength,
        [&](std::size_t b) { return assign_to(k.nonce[b], in.unsigned_number(0xFF, "u8")); },
        "an array of length 12");
  }));
  return k;
}

// A ratchet that is a bare RatchetSecret is written as "EncryptionRatchet"; the other kind also
// carries the key material it has kept.
void write_sender_ratchet(JsonOut& out, const SenderRatchet& r) {
  out.begin_object();
  if (const auto* own = std::get_if<RatchetSecret>(&r)) {
    out.key("EncryptionRatchet");
    write_ratchet_secret(out, *own);
  } else {
    const auto& d = std::get<DecryptionRatchet>(r);
    out.key("DecryptionRatchet").begin_object().key("past_secrets").begin_array();
    // An empty entry is written as null and not skipped, so the others keep their places: a
    // missing middle one of three still gives three elements.
    for (const auto& entry : d.past_secrets) {
      if (entry)
        write_key_material(out, *entry);
      else
        out.null();
    }
    out.end_array().key("ratchet_head");
    write_ratchet_secret(out, d.ratchet_head);
    out.end_object();
  }
  out.end_object();
}

// `ratchet` is filled by whichever variant is found, and all three carry a payload, so it holds a
// value once read_enum has succeeded.
JsonResult<SenderRatchet> read_sender_ratchet(JsonIn& in) {
  std::optional<SenderRatchet> ratchet;
  GK_CHECK(read_enum(in, kSenderRatchetVariants, [&](std::size_t v) -> JsonResult<void> {
    if (v == 0) return assign_to(ratchet, read_ratchet_secret(in));
    if (v == 2) {
      // Read only: a dual-use ratchet becomes an encryption ratchet of its head.
      return read_record(in, RecordShape{"DualUseRatchet", kDualUseFields},
                         [&](std::size_t) { return assign_to(ratchet, read_ratchet_secret(in)); });
    }
    // Reached for position 1 only, the other two having returned above. The ratchet is built in a
    // local and handed over when both of its fields are read.
    DecryptionRatchet d;
    GK_CHECK(read_record(in, RecordShape{"DecryptionRatchet", kDecryptionRatchetFields},
                         [&](std::size_t f) -> JsonResult<void> {
                           if (f == 1) return assign_to(d.ratchet_head, read_ratchet_secret(in));
                           return read_sequence(in, [&]() -> JsonResult<void> {
                             // A null becomes an empty entry and is pushed like any other, which
                             // keeps the stored order and length.
                             GK_TRY(entry, read_optional_of<KeyMaterial>(in, read_key_material));
                             d.past_secrets.push_back(std::move(entry));
                             return {};
                           });
                         }));
    ratchet = std::move(d);
    return {};
  }));
  return std::move(*ratchet);
}

// ---- Secret tree

template <class T, class W>
void write_optional_list(JsonOut& out, const std::vector<std::optional<T>>& list, W&& write_one) {
  // Every slot is written, empty ones as null, since a slot's position in the list is its index in
  // the tree.
  out.begin_array();
  for (const auto& entry : list) {
    if (entry)
      write_one(out, *entry);
    else
      out.null();
  }
  out.end_array();
}

// The full form, which includes the ratchets of all leaves. write_compact_secret_tree_text writes
// the same lists without their empty slots.
void write_secret_tree(JsonOut& out, const SecretTree& t) {
  out.begin_object();
  out.key("own_index").number(t.own_index());
  out.key("leaf_nodes");
  write_optional_list(out, t.leaf_nodes(), write_named_secret);
  out.key("parent_nodes");
  write_optional_list(out, t.parent_nodes(), write_named_secret);
  out.key("handshake_sender_ratchets");
  write_optional_list(out, t.handshake_sender_ratchets(), write_sender_ratchet);
  out.key("application_sender_ratchets");
  write_optional_list(out, t.application_sender_ratchets(), write_sender_ratchet);
  out.key("size").number(t.size());
  out.end_object();
}

// The fields are gathered in a Parts value, and the tree is made from it in one step at the end.
JsonResult<SecretTree> read_secret_tree(JsonIn& in) {
  SecretTree::Parts parts;
  auto read_node = [](JsonIn& in) { return read_named_secret(in, "SecretTreeNode"); };
  // Adds the null case to read_sender_ratchet; both ratchet lists use it for their elements.
  auto read_ratchet = [](JsonIn& in) { return read_optional_of<SenderRatchet>(in, read_sender_ratchet); };
  GK_CHECK(read_record(in, RecordShape{"SecretTree", kSecretTreeFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return assign_to(parts.own_index, read_u32(in));
      case 1:
        return assign_to(parts.leaf_nodes, read_vector_of<std::optional<Secret>>(in, [&](JsonIn& in) {
                           return read_optional_of<Secret>(in, read_node);
                         }));
      case 2:
        return assign_to(parts.parent_nodes, read_vector_of<std::optional<Secret>>(in, [&](JsonIn& in) {
                           return read_optional_of<Secret>(in, read_node);
                         }));
      case 3:
        return assign_to(parts.handshake_sender_ratchets,
                         read_vector_of<std::optional<SenderRatchet>>(in, read_ratchet));
      case 4:
        return assign_to(parts.application_sender_ratchets,
                         read_vector_of<std::optional<SenderRatchet>>(in, read_ratchet));
      default: return assign_to(parts.size, read_u32(in));
    }
  }));
  return SecretTree::from_parts(std::move(parts));
}

// ---- The current epoch's tree in its compact form

constexpr FieldShape kCompactTreeFields[] = {{"serialized_context"},
                                            {"own_index"},
                                            {"size"},
                                            {"leaf_nodes"},
                                            {"parent_nodes"},
                                            {"handshake_sender_ratchets"},
                                            {"application_sender_ratchets"},
                                            {"ratchet_rows", FieldPresence::Defaulted}};
// "length" stands first because read_compact_list needs the list at its full size before it can
// place an entry.
constexpr FieldShape kCompactListFields[] = {{"length"}, {"entries"}};
// One leaf's row: the epoch it belongs to and the leaf's two ratchets.
constexpr FieldShape kSenderRatchetsFields[] = {{"epoch"}, {"handshake"}, {"application"}};

// A list as its length and its filled entries only, each as [index, value]; with
// `lengths_only` the entries stay out (they are kept elsewhere).
template <class T, class W>
void write_compact_list(JsonOut& out, const std::vector<std::optional<T>>& list, W&& write_one, bool lengths_only = false) {
  // With slots 1 and 3 of four filled this gives {"length":4,"entries":[[1,x],[3,y]]}. The length
  // is needed because trailing empty slots leave no other trace in the text.
  out.begin_object().key("length").number(static_cast<std::uint64_t>(list.size())).key("entries").begin_array();
  for (std::size_t i = 0; i < list.size() && !lengths_only; ++i) {
    if (!list[i]) continue;
    out.begin_array().number(static_cast<std::uint64_t>(i));
    write_one(out, *list[i]);
    out.end_array();
  }
  out.end_array().end_object();
}

// Both ratchets of a leaf's row go through here, so that a missing one is an explicit null.
void write_optional_ratchet(JsonOut& out, const std::optional<SenderRatchet>& r) {
  if (r)
    write_sender_ratchet(out, *r);
  else
    out.null();
}

// Rebuilds a full list from its compact form. The slots are made empty by the length and then
// filled by index, so the entries may come in any index order.
template <class T, class R>
JsonResult<std::vector<std::optional<T>>> read_compact_list(JsonIn& in, R&& read_one) {
  std::vector<std::optional<T>> list;
  GK_CHECK(read_record(in, RecordShape{"CompactList", kCompactListFields, {}, true}, [&](std::size_t f) -> JsonResult<void> {
    if (f == 0) {
      GK_TRY(length, read_u32(in));  // a tree's lists are never longer than its 32-bit size
      list.resize(length);
      return {};
    }
    return read_sequence(in, [&]() -> JsonResult<void> {
      std::uint32_t index = 0;
      // Optional so that a value can be held before it is read, and so that it moves into the slot
      // as it is.
      std::optional<T> value;
      GK_CHECK(read_tuple(in, 2, [&](std::size_t e) -> JsonResult<void> {
        if (e == 0) return assign_to(index, read_u32(in));
        return assign_to(value, read_one(in));
      }));
      // With length 4, index 4 is refused, and so is a second entry for index 1. The range test
      // comes first because the other test reads the slot. Before the length is known the list is
      // empty, so any entry at all would be refused.
      if (index >= list.size() || list[index]) return std::unexpected(in.error("an entry outside the list or twice in it"));
      list[index] = std::move(value);
      return {};
    });
  }));
  return list;
}

// ---- Past epochs

void write_member(JsonOut& out, const Member& m) {
  // Both keys are plain arrays of numbers here, without the {"vec":...} wrapper the secrets have.
  out.begin_object();
  out.key("index").number(m.index);
  out.key("credential");
  write_credential_json(out, m.credential);
  out.key("encryption_key").bytes(m.encryption_key);
  out.key("signature_key").bytes(m.signature_key);
  out.end_object();
}

JsonResult<Member> read_member(JsonIn& in) {
  Member m;
  GK_CHECK(read_record(in, RecordShape{"Member", kMemberFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return assign_to(m.index, read_u32(in));
      case 1: return assign_to(m.credential, read_credential_json(in));
      case 2: return assign_to(m.encryption_key, read_byte_string(in));
      default: return assign_to(m.signature_key, read_byte_string(in));
    }
  }));
  return m;
}

// A past epoch keeps its message secrets in the full form, with the whole secret tree inside, next
// to the members of that epoch.
void write_epoch_tree(JsonOut& out, const EpochTree& t) {
  out.begin_object();
  out.key("epoch").number(t.epoch);
  out.key("message_secrets");
  write_message_secrets_json(out, t.message_secrets);
  out.key("leaves").begin_array();
  for (const auto& m : t.leaves) write_member(out, m);
  out.end_array();
  out.end_object();
}

// The message secrets are optional until their field is read; the dereference at the end counts on
// read_record having refused a text without them.
JsonResult<EpochTree> read_epoch_tree(JsonIn& in) {
  std::uint64_t epoch = 0;
  std::optional<MessageSecrets> secrets;
  std::vector<Member> leaves;
  GK_CHECK(read_record(in, RecordShape{"EpochTree", kEpochTreeFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(epoch, read_u64(in));
    if (i == 1) return assign_to(secrets, read_message_secrets_json(in));
    return assign_to(leaves, read_vector_of<Member>(in, read_member));
  }));
  return EpochTree{epoch, std::move(*secrets), std::move(leaves)};
}

}  // namespace

// Each of the five secrets has the same nested form, so only the key tells them apart in the text.
void write_group_epoch_secrets_json(JsonOut& out, const GroupEpochSecrets& s) {
  out.begin_object();
  out.key("init_secret");
  write_named_secret(out, s.init_secret);
  out.key("exporter_secret");
  write_named_secret(out, s.exporter_secret);
  out.key("epoch_authenticator");
  write_named_secret(out, s.epoch_authenticator);
  out.key("external_secret");
  write_named_secret(out, s.external_secret);
  out.key("resumption_psk");
  write_named_secret(out, s.resumption_psk);
  out.end_object();
}

// The cases follow the order of kGroupEpochSecretsFields. Swapping two of them would still read
// without an error, since the shapes are alike, but would put one secret in place of another.
JsonResult<GroupEpochSecrets> read_group_epoch_secrets_json(JsonIn& in) {
  GroupEpochSecrets s;
  GK_CHECK(read_record(in, RecordShape{"GroupEpochSecrets", kGroupEpochSecretsFields}, [&](std::size_t i) {
    switch (i) {
      case 0: return assign_to(s.init_secret, read_named_secret(in, "InitSecret"));
      case 1: return assign_to(s.exporter_secret, read_named_secret(in, "ExporterSecret"));
      case 2: return assign_to(s.epoch_authenticator, read_named_secret(in, "EpochAuthenticator"));
      case 3: return assign_to(s.external_secret, read_named_secret(in, "ExternalSecret"));
      default: return assign_to(s.resumption_psk, read_named_secret(in, "ResumptionPskSecret"));
    }
  }));
  return s;
}

// Writes the secret tree in its full form; the serialized context is a plain array of numbers.
void write_message_secrets_json(JsonOut& out, const MessageSecrets& s) {
  out.begin_object();
  out.key("sender_data_secret");
  write_named_secret(out, s.sender_data_secret);
  out.key("membership_key");
  write_named_secret(out, s.membership_key);
  out.key("confirmation_key");
  write_named_secret(out, s.confirmation_key);
  out.key("serialized_context").bytes(s.serialized_context);
  out.key("secret_tree");
  write_secret_tree(out, s.secret_tree);
  out.key("added_at");
  write_time(out, s.added_at);
  out.end_object();
}

// Gathers the parts in locals, as the tree has no value until its field is read. `added_at` stays
// empty when the field is missing or null.
JsonResult<MessageSecrets> read_message_secrets_json(JsonIn& in) {
  Secret sender_data, membership, confirmation;
  Bytes context;
  std::optional<SecretTree> tree;
  std::optional<AddedAt> added_at;
  GK_CHECK(read_record(in, RecordShape{"MessageSecrets", kMessageSecretsFields}, [&](std::size_t i) {
    switch (i) {
      case 0: return assign_to(sender_data, read_named_secret(in, "SenderDataSecret"));
      case 1: return assign_to(membership, read_named_secret(in, "MembershipKey"));
      case 2: return assign_to(confirmation, read_named_secret(in, "ConfirmationKey"));
      case 3: return assign_to(context, read_byte_string(in));
      case 4: return assign_to(tree, read_secret_tree(in));
      default: return assign_to(added_at, read_time(in));
    }
  }));
  return MessageSecrets{std::move(sender_data), std::move(membership), std::move(confirmation),
                        std::move(context),     std::move(*tree),       added_at};
}

// The past epochs are written in the order the store holds them, and the current epoch's secrets
// follow under their own key.
void write_message_secrets_store_json(JsonOut& out, const MessageSecretsStore& s) {
  out.begin_object();
  out.key("max_epochs").number(s.max_epochs);
  out.key("past_epoch_trees").begin_array();
  for (const auto& t : s.past_epoch_trees) write_epoch_tree(out, t);
  out.end_array();
  out.key("message_secrets");
  write_message_secrets_json(out, s.message_secrets);
  out.end_object();
}

JsonResult<MessageSecretsStore> read_message_secrets_store_json(JsonIn& in) {
  std::uint64_t max_epochs = 0;
  std::vector<EpochTree> past;
  std::optional<MessageSecrets> current;
  GK_CHECK(read_record(in, RecordShape{"MessageSecretsStore", kStoreFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(max_epochs, read_u64(in));
    if (i == 1) return assign_to(past, read_vector_of<EpochTree>(in, read_epoch_tree));
    return assign_to(current, read_message_secrets_json(in));
  }));
  // The trees are read into a vector and then moved one by one into the deque, so the secrets in
  // them are not copied and the order stays the same.
  return MessageSecretsStore{max_epochs, std::deque<EpochTree>(std::make_move_iterator(past.begin()), std::make_move_iterator(past.end())),
                             std::move(*current)};
}

// Writes only the serialized context and the secret tree; the sender data secret, membership key,
// confirmation key and time of `s` are left out. With RatchetPlace::OwnRows the ratchets are left
// out too, and each leaf that has some is named so that its row can be found.
JsonResult<Secret> write_compact_secret_tree_text(const MessageSecrets& s, RatchetPlace place) {
  const SecretTree& t = s.secret_tree;
  const bool apart = place == RatchetPlace::OwnRows;
  JsonOut out;
  out.begin_object();
  out.key("serialized_context").bytes(s.serialized_context);
  out.key("own_index").number(t.own_index());
  out.key("size").number(t.size());
  out.key("leaf_nodes");
  write_compact_list(out, t.leaf_nodes(), write_named_secret);
  out.key("parent_nodes");
  write_compact_list(out, t.parent_nodes(), write_named_secret);
  out.key("handshake_sender_ratchets");
  // With `apart` set only the length of the list is written. The reader still needs it to make the
  // empty slots that the rows fill.
  write_compact_list(out, t.handshake_sender_ratchets(), write_sender_ratchet, apart);
  out.key("application_sender_ratchets");
  write_compact_list(out, t.application_sender_ratchets(), write_sender_ratchet, apart);
  // Left out while no leaf has ratchets, so that a fresh epoch's tree reads the same
  // whichever way its ratchets are kept.
  if (const auto rows = apart ? t.leaves_holding_ratchets() : std::vector<LeafNodeIndex>{}; !rows.empty()) {
    out.key("ratchet_rows").begin_array();
    for (LeafNodeIndex leaf : rows) out.number(leaf);
    out.end_array();
  }
  out.end_object();
  return out.take_secret();
}

// Reads both forms. The result holds the parts and not a finished tree, because the ratchets named
// in `ratchet_rows` still have to be put in from their own rows.
JsonResult<CompactSecretTree> read_compact_secret_tree_text(std::string_view text) {
  return read_whole<CompactSecretTree>(text, [](JsonIn& in) -> JsonResult<CompactSecretTree> {
    CompactSecretTree tree;
    SecretTree::Parts& parts = tree.parts;
    auto read_node = [](JsonIn& in) { return read_named_secret(in, "SecretTreeNode"); };
    // The rows are checked only after the whole record is read, because the check needs both
    // ratchet lists at their final length.
    GK_CHECK(read_record(in, RecordShape{"CompactSecretTree", kCompactTreeFields, {}, true},
                         [&](std::size_t i) -> JsonResult<void> {
                           switch (i) {
                             case 0: return assign_to(tree.serialized_context, read_byte_string(in));
                             case 1: return assign_to(parts.own_index, read_u32(in));
                             case 2: return assign_to(parts.size, read_u32(in));
                             case 3: return assign_to(parts.leaf_nodes, read_compact_list<Secret>(in, read_node));
                             case 4: return assign_to(parts.parent_nodes, read_compact_list<Secret>(in, read_node));
                             case 5:
                               return assign_to(parts.handshake_sender_ratchets,
                                                read_compact_list<SenderRatchet>(in, read_sender_ratchet));
                             case 6:
                               return assign_to(parts.application_sender_ratchets,
                                                read_compact_list<SenderRatchet>(in, read_sender_ratchet));
                             default: return assign_to(tree.ratchet_rows, read_vector_of<LeafNodeIndex>(in, read_u32));
                           }
                         }));
    // A leaf whose ratchets are in its own row has none here, and is named once.
    const std::size_t slots = std::min(parts.handshake_sender_ratchets.size(), parts.application_sender_ratchets.size());
    std::vector<bool> named(slots);
    for (LeafNodeIndex leaf : tree.ratchet_rows) {
      // The range test has to stay first, since the other three index by `leaf`. With four slots,
      // rows [1,1] fail at the second 1 and [4] fails at once; a leaf with a ratchet in either
      // list fails too, as it would then be kept in two places.
      if (leaf >= slots || named[leaf] || parts.handshake_sender_ratchets[leaf] || parts.application_sender_ratchets[leaf])
        return std::unexpected(in.error("a ratchet row outside the tree, twice, or beside ratchets kept in the tree"));
      named[leaf] = true;
    }
    return tree;
  });
}

// Writes one leaf's pair of ratchets as a row that belongs to a tree written with
// RatchetPlace::OwnRows.
JsonResult<Secret> write_sender_ratchets_text(std::uint64_t epoch, const SecretTree& t, LeafNodeIndex leaf) {
  const auto& handshake = t.handshake_sender_ratchets();
  const auto& application = t.application_sender_ratchets();
  JsonOut out;
  // Returns at once instead of writing on, because both lists are indexed by `leaf` below.
  // take_secret hands the noted failure to the caller.
  if (leaf >= handshake.size() || leaf >= application.size()) {
    out.fail("a leaf outside the secret tree");
    return out.take_secret();
  }
  // The epoch goes into the row because sender_ratchets_label repeats every second epoch: rows of
  // epochs 6 and 8 have the same label and differ by this number.
  out.begin_object().key("epoch").number(epoch);
  out.key("handshake");
  write_optional_ratchet(out, handshake[leaf]);
  out.key("application");
  write_optional_ratchet(out, application[leaf]);
  out.end_object();
  return out.take_secret();
}

// Either ratchet may come back empty, when its field is null. The epoch is only returned here;
// comparing it with the tree's epoch is left to the caller.
JsonResult<StoredSenderRatchets> read_sender_ratchets_text(std::string_view text) {
  return read_whole<StoredSenderRatchets>(text, [](JsonIn& in) -> JsonResult<StoredSenderRatchets> {
    StoredSenderRatchets r;
    auto read_ratchet = [&in] { return read_optional_of<SenderRatchet>(in, read_sender_ratchet); };
    GK_CHECK(read_record(in, RecordShape{"SenderRatchets", kSenderRatchetsFields, {}, true},
                         [&](std::size_t i) -> JsonResult<void> {
                           if (i == 0) return assign_to(r.epoch, read_u64(in));
                           // Picks the member to fill by position, 1 for the handshake ratchet and
                           // 2 for the application ratchet.
                           return assign_to(i == 1 ? r.handshake : r.application, read_ratchet());
                         }));
    return r;
  });
}

// Takes the epoch out of the serialized bytes without decoding the rest of the context.
std::uint64_t context_epoch(ByteView serialized_context) {
  // GroupContext: version (2 bytes), cipher suite (2), group id (variable length), epoch (8).
  Reader r(serialized_context);
  std::uint64_t epoch = 0;
  // Each read moves the reader forward, so the three before the epoch only skip their fields, and
  // their order must be that of the layout. The tests ask whether a read succeeded, not whether
  // its value is zero. If the bytes run out, the epoch stays 0.
  if (r.u16() && r.u16() && r.vl_bytes())
    if (auto e = r.u64()) epoch = *e;
  return epoch;
}

// The label alternates between two entries, so neighbouring epochs never share one: epoch 7 uses
// entry 1 and epoch 8 entry 0. Writing the tree of a new epoch therefore does not go to the label
// of the one before it.
std::string_view current_secret_tree_label(ByteView serialized_context) {
  return labels::kCurrentSecretTree[context_epoch(serialized_context) % 2];
}

// Uses the same parity as current_secret_tree_label, so a tree and the ratchet rows of its epoch
// change labels together.
std::string_view sender_ratchets_label(ByteView serialized_context) {
  return labels::kSenderRatchets[context_epoch(serialized_context) % 2];
}

// The same form as the "resumption_psk" field of the group epoch secrets, used here for a secret
// stored alone.
void write_resumption_psk_secret_json(JsonOut& out, const Secret& s) { write_named_secret(out, s); }
JsonResult<Secret> read_resumption_psk_secret_json(JsonIn& in) { return read_named_secret(in, "ResumptionPskSecret"); }

// Goes through write_whole_secret and not write_whole, so that the text comes back as a Secret;
// the store writer below does the same.
JsonResult<Secret> write_group_epoch_secrets_text(const GroupEpochSecrets& s) {
  return write_whole_secret(s, write_group_epoch_secrets_json);
}
JsonResult<GroupEpochSecrets> read_group_epoch_secrets_text(std::string_view text) {
  return read_whole<GroupEpochSecrets>(text, read_group_epoch_secrets_json);
}
JsonResult<Secret> write_message_secrets_store_text(const MessageSecretsStore& s) {
  return write_whole_secret(s, write_message_secrets_store_json);
}
JsonResult<MessageSecretsStore> read_message_secrets_store_text(std::string_view text) {
  return read_whole<MessageSecretsStore>(text, read_message_secrets_store_json);
}

}  // namespace grovekit
