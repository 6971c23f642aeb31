#include "grovekit/persistence.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grovekit/tree_layout.hpp"

namespace grovekit {

// The rows' JSON value forms. Byte strings are arrays of numbers, one-member records keep
// their member name, variants without data are strings. Values that nest MLS structures
// (extensions, leaf nodes, proposals inside a pending commit) carry their MLS wire bytes
// under "wire" until the stored-forms module takes these writers over.
using Json = nlohmann::ordered_json;

namespace {

using K = MlsStorageError::Kind;
std::unexpected<MlsStorageError> json_error(std::string text) { return std::unexpected(MlsStorageError::json(std::move(text))); }

Json arr(ByteView b) {
  Json j = Json::array();
  for (auto x : b) j.push_back(x);
  return j;
}
Json vl(ByteView b) { return Json{{"vec", arr(b)}}; }
Json value_vl(ByteView b) { return Json{{"value", vl(b)}}; }
Json named_secret(const Secret& s) { return Json{{"secret", value_vl(s.view())}}; }
Json key_form(ByteView b) { return Json{{"key", vl(b)}}; }

// Readers: a member of an object form, or the entry of the one-element array form.
const Json* member(const Json& j, const char* name) {
  if (j.is_object()) {
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
  }
  if (j.is_array() && j.size() == 1) return &j[0];
  return nullptr;
}
std::optional<Bytes> read_arr(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(j.size());
  for (const auto& x : j) {
    if (!x.is_number_unsigned() || x.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(x.get<std::uint64_t>()));
  }
  return out;
}
std::optional<Bytes> read_vl(const Json& j) {
  const Json* v = member(j, "vec");
  return v ? read_arr(*v) : std::nullopt;
}
std::optional<Bytes> read_value_vl(const Json& j) {
  const Json* v = member(j, "value");
  return v ? read_vl(*v) : std::nullopt;
}
std::optional<Secret> read_named_secret(const Json& j) {
  const Json* s = member(j, "secret");
  if (!s) return std::nullopt;
  auto b = read_value_vl(*s);
  if (!b) return std::nullopt;
  return Secret::adopt(std::move(*b));
}
std::optional<Bytes> read_key_form(const Json& j) {
  const Json* k = member(j, "key");
  return k ? read_vl(*k) : std::nullopt;
}
template <class T>
std::optional<T> read_number(const Json& j, const char* name) {
  const Json* v = member(j, name);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<T>();
}

template <class F>
Json wire_form(F&& write) {
  Bytes out;
  Writer w(out);
  write(w);
  return Json{{"wire", arr(out)}};
}
template <class T, class F>
std::optional<T> from_wire(const Json& j, F&& read) {
  const Json* w = member(j, "wire");
  if (!w) return std::nullopt;
  auto b = read_arr(*w);
  if (!b) return std::nullopt;
  auto v = decode_exact_with(*b, read);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Json group_context_json(const GroupContext& gc) {
  Json extensions = Json::array();
  for (const auto& e : gc.extensions)
    extensions.push_back(Json{{"Unknown", Json::array({e.extension_type.code, arr(e.extension_data)})}});
  return Json{{"protocol_version", gc.version.is_mls10() ? Json("Mls10") : Json{{"Other", gc.version.code}}},
              {"ciphersuite", std::string(ciphersuite_name(gc.cipher_suite))},
              {"group_id", value_vl(gc.group_id)},
              {"epoch", gc.epoch},
              {"tree_hash", vl(gc.tree_hash)},
              {"confirmed_transcript_hash", vl(gc.confirmed_transcript_hash)},
              {"extensions", Json{{"unique", extensions}}}};
}
std::optional<GroupContext> read_group_context_json(const Json& j) {
  GroupContext gc;
  const Json* v = member(j, "protocol_version");
  if (!v) return std::nullopt;
  if (v->is_string() && *v == "Mls10") gc.version = kMls10;
  else if (const Json* o = member(*v, "Other"); o && o->is_number_unsigned()) gc.version = ProtocolVersion{o->get<std::uint16_t>()};
  else return std::nullopt;
  const Json* suite = member(j, "ciphersuite");
  if (!suite || !suite->is_string()) return std::nullopt;
  bool found = false;
  for (const auto& info : all_ciphersuites())
    if (info.name == suite->get<std::string>()) {
      gc.cipher_suite = info.suite;
      found = true;
    }
  if (!found) return std::nullopt;
  auto id = member(j, "group_id") ? read_value_vl(*member(j, "group_id")) : std::nullopt;
  auto epoch = read_number<std::uint64_t>(j, "epoch");
  auto th = member(j, "tree_hash") ? read_vl(*member(j, "tree_hash")) : std::nullopt;
  auto cth = member(j, "confirmed_transcript_hash") ? read_vl(*member(j, "confirmed_transcript_hash")) : std::nullopt;
  const Json* exts = member(j, "extensions");
  const Json* unique = exts ? member(*exts, "unique") : nullptr;
  if (!id || !epoch || !th || !cth || !unique || !unique->is_array()) return std::nullopt;
  for (const auto& e : *unique) {
    const Json* u = member(e, "Unknown");
    if (!u || !u->is_array() || u->size() != 2 || !(*u)[0].is_number_unsigned()) return std::nullopt;
    auto data = read_arr((*u)[1]);
    if (!data) return std::nullopt;
    gc.extensions.push_back(Extension{ExtensionType{(*u)[0].get<std::uint16_t>()}, std::move(*data)});
  }
  gc.group_id = std::move(*id);
  gc.epoch = *epoch;
  gc.tree_hash = std::move(*th);
  gc.confirmed_transcript_hash = std::move(*cth);
  return gc;
}

Json epoch_secrets_json(const GroupEpochSecrets& s) {
  return Json{{"init_secret", named_secret(s.init_secret)},
              {"exporter_secret", named_secret(s.exporter_secret)},
              {"epoch_authenticator", named_secret(s.epoch_authenticator)},
              {"external_secret", named_secret(s.external_secret)},
              {"resumption_psk", named_secret(s.resumption_psk)}};
}
std::optional<GroupEpochSecrets> read_epoch_secrets_json(const Json& j) {
  GroupEpochSecrets out;
  for (auto [name, slot] : {std::pair{"init_secret", &out.init_secret}, std::pair{"exporter_secret", &out.exporter_secret},
                            std::pair{"epoch_authenticator", &out.epoch_authenticator},
                            std::pair{"external_secret", &out.external_secret}, std::pair{"resumption_psk", &out.resumption_psk}}) {
    const Json* m = member(j, name);
    auto s = m ? read_named_secret(*m) : std::nullopt;
    if (!s) return std::nullopt;
    *slot = std::move(*s);
  }
  return out;
}

std::string_view aead_name(venlox::crypto::AeadAlg a) {
  switch (a) {
    case venlox::crypto::AeadAlg::Aes128Gcm: return "Aes128Gcm";
    case venlox::crypto::AeadAlg::Aes256Gcm: return "Aes256Gcm";
    case venlox::crypto::AeadAlg::ChaCha20Poly1305: return "ChaCha20Poly1305";
  }
  return "";
}
std::optional<venlox::crypto::AeadAlg> aead_from_name(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  for (auto a : {venlox::crypto::AeadAlg::Aes128Gcm, venlox::crypto::AeadAlg::Aes256Gcm, venlox::crypto::AeadAlg::ChaCha20Poly1305})
    if (aead_name(a) == j.get<std::string>()) return a;
  return std::nullopt;
}

Json ratchet_secret_json(const RatchetSecret& r) {
  return Json{{"secret", value_vl(r.secret.view())}, {"generation", r.generation}};
}
std::optional<RatchetSecret> read_ratchet_secret_json(const Json& j) {
  const Json* s = member(j, "secret");
  auto secret = s ? read_value_vl(*s) : std::nullopt;
  auto generation = read_number<std::uint32_t>(j, "generation");
  if (!secret || !generation) return std::nullopt;
  return RatchetSecret{Secret::adopt(std::move(*secret)), *generation};
}

Json credential_json(const Credential& c) {
  Json type;
  if (c.credential_type.code == CredentialType::kBasic) type = "Basic";
  else if (c.credential_type.code == CredentialType::kX509) type = "X509";
  else if (is_grease(c.credential_type.code)) type = Json{{"Grease", c.credential_type.code}};
  else type = Json{{"Other", c.credential_type.code}};
  return Json{{"credential_type", type}, {"serialized_credential_content", vl(c.serialized_credential_content)}};
}
std::optional<Credential> read_credential_json(const Json& j) {
  const Json* t = member(j, "credential_type");
  const Json* c = member(j, "serialized_credential_content");
  if (!t || !c) return std::nullopt;
  std::uint16_t code;
  if (*t == "Basic") code = CredentialType::kBasic;
  else if (*t == "X509") code = CredentialType::kX509;
  else if (const Json* g = t->is_object() ? member(*t, "Grease") : nullptr) code = g->get<std::uint16_t>();
  else if (const Json* o = t->is_object() ? member(*t, "Other") : nullptr) code = o->get<std::uint16_t>();
  else return std::nullopt;
  auto content = read_vl(*c);
  if (!content) return std::nullopt;
  return Credential{CredentialType{code}, std::move(*content)};
}

}  // namespace

// The secret tree's stored form reaches into its members.
struct SecretTreeStoredForm {
  static Json to_json(const SecretTree& t) {
    const auto nodes = [](const std::vector<std::optional<Secret>>& v) {
      Json a = Json::array();
      for (const auto& s : v) a.push_back(s ? Json{{"secret", value_vl(s->view())}} : Json(nullptr));
      return a;
    };
    const auto ratchets = [](const std::vector<std::optional<SenderRatchet>>& v) {
      Json a = Json::array();
      for (const auto& r : v) {
        if (!r) {
          a.push_back(nullptr);
        } else if (const auto* enc = std::get_if<RatchetSecret>(&*r)) {
          a.push_back(Json{{"EncryptionRatchet", ratchet_secret_json(*enc)}});
        } else {
          const auto& dec = std::get<DecryptionRatchet>(*r);
          Json past = Json::array();
          for (const auto& k : dec.past_secrets)
            past.push_back(k ? Json::array({Json{{"aead_mode", aead_name(k->key.aead_mode)}, {"value", vl(k->key.key.view())}},
                                            arr(k->nonce)})
                             : Json(nullptr));
          a.push_back(Json{{"DecryptionRatchet", Json{{"past_secrets", past}, {"ratchet_head", ratchet_secret_json(dec.ratchet_head)}}}});
        }
      }
      return a;
    };
    return Json{{"own_index", t.own_index_},
                {"leaf_nodes", nodes(t.leaf_nodes_)},
                {"parent_nodes", nodes(t.parent_nodes_)},
                {"handshake_sender_ratchets", ratchets(t.handshake_)},
                {"application_sender_ratchets", ratchets(t.application_)},
                {"size", t.size_}};
  }

  static std::optional<SecretTree> from_json(const Json& j) {
    SecretTree t;
    auto own = read_number<std::uint32_t>(j, "own_index");
    auto size = read_number<std::uint32_t>(j, "size");
    if (!own || !size) return std::nullopt;
    t.own_index_ = *own;
    t.size_ = *size;
    const auto nodes = [](const Json* a, std::vector<std::optional<Secret>>& out) {
      if (!a || !a->is_array()) return false;
      for (const auto& n : *a) {
        if (n.is_null()) {
          out.emplace_back();
          continue;
        }
        const Json* s = member(n, "secret");
        auto b = s ? read_value_vl(*s) : std::nullopt;
        if (!b) return false;
        out.emplace_back(Secret::adopt(std::move(*b)));
      }
      return true;
    };
    const auto ratchets = [](const Json* a, std::vector<std::optional<SenderRatchet>>& out) {
      if (!a || !a->is_array()) return false;
      for (const auto& r : *a) {
        if (r.is_null()) {
          out.emplace_back();
        } else if (const Json* enc = member(r, "EncryptionRatchet")) {
          auto rs = read_ratchet_secret_json(*enc);
          if (!rs) return false;
          out.emplace_back(SenderRatchet(std::move(*rs)));
        } else if (const Json* dec = member(r, "DecryptionRatchet")) {
          const Json* head = member(*dec, "ratchet_head");
          const Json* past = member(*dec, "past_secrets");
          auto rs = head ? read_ratchet_secret_json(*head) : std::nullopt;
          if (!rs || !past || !past->is_array()) return false;
          DecryptionRatchet d{{}, std::move(*rs)};
          for (const auto& p : *past) {
            if (p.is_null()) {
              d.past_secrets.emplace_back();
              continue;
            }
            if (!p.is_array() || p.size() != 2) return false;
            auto mode = member(p[0], "aead_mode") ? aead_from_name(*member(p[0], "aead_mode")) : std::nullopt;
            auto key = member(p[0], "value") ? read_vl(*member(p[0], "value")) : std::nullopt;
            auto nonce = read_arr(p[1]);
            if (!mode || !key || !nonce || nonce->size() != kAeadNonceLength) return false;
            KeyMaterial km{AeadKey{*mode, Secret::adopt(std::move(*key))}, {}};
            std::copy(nonce->begin(), nonce->end(), km.nonce.begin());
            d.past_secrets.emplace_back(std::move(km));
          }
          out.emplace_back(SenderRatchet(std::move(d)));
        } else {
          return false;
        }
      }
      return true;
    };
    if (!nodes(member(j, "leaf_nodes"), t.leaf_nodes_) || !nodes(member(j, "parent_nodes"), t.parent_nodes_) ||
        !ratchets(member(j, "handshake_sender_ratchets"), t.handshake_) ||
        !ratchets(member(j, "application_sender_ratchets"), t.application_))
      return std::nullopt;
    return t;
  }
};

namespace {

Json message_secrets_json(const MessageSecrets& m) {
  Json added = m.added_at ? Json{{"secs_since_epoch", m.added_at->first}, {"nanos_since_epoch", m.added_at->second}}
                          : Json(nullptr);
  return Json{{"sender_data_secret", named_secret(m.sender_data_secret)},
              {"membership_key", named_secret(m.membership_key)},
              {"confirmation_key", named_secret(m.confirmation_key)},
              {"serialized_context", arr(m.serialized_context)},
              {"secret_tree", SecretTreeStoredForm::to_json(m.secret_tree)},
              {"added_at", added}};
}
std::optional<MessageSecrets> read_message_secrets_json(const Json& j) {
  MessageSecrets m;
  for (auto [name, slot] : {std::pair{"sender_data_secret", &m.sender_data_secret}, std::pair{"membership_key", &m.membership_key},
                            std::pair{"confirmation_key", &m.confirmation_key}}) {
    const Json* v = member(j, name);
    auto s = v ? read_named_secret(*v) : std::nullopt;
    if (!s) return std::nullopt;
    *slot = std::move(*s);
  }
  const Json* ctx = member(j, "serialized_context");
  auto context = ctx ? read_arr(*ctx) : std::nullopt;
  const Json* st = member(j, "secret_tree");
  auto tree = st ? SecretTreeStoredForm::from_json(*st) : std::nullopt;
  const Json* added = member(j, "added_at");
  if (!context || !tree || !added) return std::nullopt;
  m.serialized_context = std::move(*context);
  m.secret_tree = std::move(*tree);
  if (!added->is_null()) {
    auto secs = read_number<std::int64_t>(*added, "secs_since_epoch");
    auto nanos = read_number<std::uint32_t>(*added, "nanos_since_epoch");
    if (!secs || !nanos) return std::nullopt;
    m.added_at = std::pair{*secs, *nanos};
  }
  return m;
}

Json member_json(const Member& m) {
  return Json{{"index", m.index},
              {"credential", credential_json(m.credential)},
              {"encryption_key", arr(m.encryption_key)},
              {"signature_key", arr(m.signature_key)}};
}
std::optional<Member> read_member_json(const Json& j) {
  auto index = read_number<LeafNodeIndex>(j, "index");
  auto cred = member(j, "credential") ? read_credential_json(*member(j, "credential")) : std::nullopt;
  auto enc = member(j, "encryption_key") ? read_arr(*member(j, "encryption_key")) : std::nullopt;
  auto sig = member(j, "signature_key") ? read_arr(*member(j, "signature_key")) : std::nullopt;
  if (!index || !cred || !enc || !sig) return std::nullopt;
  return Member{*index, std::move(*cred), std::move(*enc), std::move(*sig)};
}

Json message_secrets_store_json(const MessageSecretsStore& s) {
  Json past = Json::array();
  for (const auto& e : s.past_epoch_trees) {
    Json leaves = Json::array();
    for (const auto& m : e.leaves) leaves.push_back(member_json(m));
    past.push_back(Json{{"epoch", e.epoch}, {"message_secrets", message_secrets_json(e.message_secrets)}, {"leaves", leaves}});
  }
  return Json{{"max_epochs", s.max_epochs}, {"past_epoch_trees", past}, {"message_secrets", message_secrets_json(s.message_secrets)}};
}
std::optional<MessageSecretsStore> read_message_secrets_store_json(const Json& j) {
  MessageSecretsStore s;
  auto max = read_number<std::uint64_t>(j, "max_epochs");
  const Json* past = member(j, "past_epoch_trees");
  const Json* current = member(j, "message_secrets");
  if (!max || !past || !past->is_array() || !current) return std::nullopt;
  s.max_epochs = *max;
  for (const auto& e : *past) {
    auto epoch = read_number<std::uint64_t>(e, "epoch");
    auto ms = member(e, "message_secrets") ? read_message_secrets_json(*member(e, "message_secrets")) : std::nullopt;
    const Json* leaves = member(e, "leaves");
    if (!epoch || !ms || !leaves || !leaves->is_array()) return std::nullopt;
    EpochTree tree{*epoch, std::move(*ms), {}};
    for (const auto& l : *leaves) {
      auto m = read_member_json(l);
      if (!m) return std::nullopt;
      tree.leaves.push_back(std::move(*m));
    }
    s.past_epoch_trees.push_back(std::move(tree));
  }
  auto ms = read_message_secrets_json(*current);
  if (!ms) return std::nullopt;
  s.message_secrets = std::move(*ms);
  return s;
}

Json resumption_psks_json(const ResumptionPskStore& store) {
  Json entries = Json::array();
  for (const auto& [epoch, secret] : store.entries()) entries.push_back(Json::array({epoch, Json{{"secret", value_vl(secret.view())}}}));
  return Json{{"max_number_of_secrets", store.max_number_of_secrets()}, {"resumption_psk", entries}, {"cursor", store.cursor()}};
}
std::optional<ResumptionPskStore> read_resumption_psks_json(const Json& j) {
  auto max = read_number<std::size_t>(j, "max_number_of_secrets");
  const Json* entries = member(j, "resumption_psk");
  if (!max || !entries || !entries->is_array()) return std::nullopt;
  ResumptionPskStore store(*max);
  for (const auto& e : *entries) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned()) return std::nullopt;
    auto s = read_named_secret(e[1]);
    if (!s) return std::nullopt;
    store.add(e[0].get<std::uint64_t>(), std::move(*s));
  }
  return store;
}

Json join_config_json(const MlsGroupJoinConfig& c) {
  static constexpr std::string_view incoming[] = {"AlwaysCiphertext", "AlwaysPlaintext", "Mixed"};
  return Json{{"wire_format_policy",
               Json{{"outgoing", c.outgoing == OutgoingWireFormatPolicy::AlwaysPlaintext ? "AlwaysPlaintext" : "AlwaysCiphertext"},
                    {"incoming", incoming[static_cast<int>(c.incoming)]}}},
              {"padding_size", c.padding_size},
              {"past_epoch_deletion_policy", c.past_epoch_deletion_policy},
              {"number_of_resumption_psks", c.number_of_resumption_psks},
              {"use_ratchet_tree_extension", c.use_ratchet_tree_extension},
              {"sender_ratchet_configuration",
               Json{{"out_of_order_tolerance", c.sender_ratchet_configuration.out_of_order_tolerance},
                    {"maximum_forward_distance", c.sender_ratchet_configuration.maximum_forward_distance}}}};
}
std::optional<MlsGroupJoinConfig> read_join_config_json(const Json& j) {
  MlsGroupJoinConfig c;
  const Json* policy = member(j, "wire_format_policy");
  const Json* out = policy ? member(*policy, "outgoing") : nullptr;
  const Json* in = policy ? member(*policy, "incoming") : nullptr;
  if (!out || !in) return std::nullopt;
  if (*out == "AlwaysPlaintext") c.outgoing = OutgoingWireFormatPolicy::AlwaysPlaintext;
  else if (*out == "AlwaysCiphertext") c.outgoing = OutgoingWireFormatPolicy::AlwaysCiphertext;
  else return std::nullopt;
  if (*in == "AlwaysCiphertext") c.incoming = IncomingWireFormatPolicy::AlwaysCiphertext;
  else if (*in == "AlwaysPlaintext") c.incoming = IncomingWireFormatPolicy::AlwaysPlaintext;
  else if (*in == "Mixed") c.incoming = IncomingWireFormatPolicy::Mixed;
  else return std::nullopt;
  auto padding = read_number<std::uint32_t>(j, "padding_size");
  auto past = read_number<std::uint64_t>(j, "past_epoch_deletion_policy");
  auto psks = read_number<std::uint64_t>(j, "number_of_resumption_psks");
  const Json* tree = member(j, "use_ratchet_tree_extension");
  const Json* ratchet = member(j, "sender_ratchet_configuration");
  if (!padding || !past || !psks || !tree || !tree->is_boolean() || !ratchet) return std::nullopt;
  auto tolerance = read_number<std::uint32_t>(*ratchet, "out_of_order_tolerance");
  auto distance = read_number<std::uint32_t>(*ratchet, "maximum_forward_distance");
  if (!tolerance || !distance) return std::nullopt;
  c.padding_size = *padding;
  c.past_epoch_deletion_policy = *past;
  c.number_of_resumption_psks = *psks;
  c.use_ratchet_tree_extension = tree->get<bool>();
  c.sender_ratchet_configuration = {*tolerance, *distance};
  return c;
}

Json key_pair_json(const EncryptionKeyPair& kp) {
  return Json{{"public_key", key_form(kp.public_key)}, {"private_key", key_form(kp.private_key.view())}};
}
std::optional<EncryptionKeyPair> read_key_pair_json(const Json& j) {
  const Json* pub = member(j, "public_key");
  const Json* priv = member(j, "private_key");
  auto p = pub ? read_key_form(*pub) : std::nullopt;
  auto s = priv ? read_key_form(*priv) : std::nullopt;
  if (!p || !s) {
    if (s) venlox::crypto::secure_wipe(s->data(), s->size());
    return std::nullopt;
  }
  return EncryptionKeyPair{std::move(*p), Secret::adopt(std::move(*s))};
}

Json sender_json(const Sender& s) {
  switch (s.type) {
    case SenderType::Member: return Json{{"Member", s.index}};
    case SenderType::External: return Json{{"External", s.index}};
    case SenderType::NewMemberProposal: return "NewMemberProposal";
    case SenderType::NewMemberCommit: return "NewMemberCommit";
  }
  return nullptr;
}
std::optional<Sender> read_sender_json(const Json& j) {
  if (j == "NewMemberProposal") return Sender{SenderType::NewMemberProposal, 0};
  if (j == "NewMemberCommit") return Sender{SenderType::NewMemberCommit, 0};
  if (auto m = read_number<std::uint32_t>(j, "Member")) return Sender{SenderType::Member, *m};
  if (auto e = read_number<std::uint32_t>(j, "External")) return Sender{SenderType::External, *e};
  return std::nullopt;
}

Json staged_diff_json(const StagedPublicGroupDiff& d) {
  Json leaves = Json::object(), parents = Json::object();
  for (const auto& [i, leaf] : d.staged_diff.diff.leaf_diff)
    leaves[std::to_string(i)] = Json{{"node", leaf ? wire_form([&](Writer& w) { write_leaf_node(w, *leaf); }) : Json(nullptr)}};
  for (const auto& [i, parent] : d.staged_diff.diff.parent_diff)
    parents[std::to_string(i)] =
        Json{{"node", parent ? wire_form([&](Writer& w) { write_parent_node(w, *parent); }) : Json(nullptr)}};
  return Json{{"staged_diff", Json{{"diff", Json{{"leaf_diff", leaves}, {"parent_diff", parents}, {"size", d.staged_diff.diff.size}}},
                                   {"new_tree_hash", arr(d.staged_diff.new_tree_hash)}}},
              {"group_context", group_context_json(d.group_context)},
              {"interim_transcript_hash", arr(d.interim_transcript_hash)},
              {"confirmation_tag", Json{{"mac_value", vl(d.confirmation_tag)}}}};
}
std::optional<StagedPublicGroupDiff> read_staged_diff_json(const Json& j) {
  const Json* sd = member(j, "staged_diff");
  const Json* diff = sd ? member(*sd, "diff") : nullptr;
  if (!diff) return std::nullopt;
  StagedPublicGroupDiff out;
  auto size = read_number<std::uint32_t>(*diff, "size");
  auto th = member(*sd, "new_tree_hash") ? read_arr(*member(*sd, "new_tree_hash")) : std::nullopt;
  const Json* leaves = member(*diff, "leaf_diff");
  const Json* parents = member(*diff, "parent_diff");
  if (!size || !th || !leaves || !leaves->is_object() || !parents || !parents->is_object()) return std::nullopt;
  for (const auto& [k, v] : leaves->items()) {
    const Json* node = member(v, "node");
    if (!node) return std::nullopt;
    TreeSyncLeafNode leaf;
    if (!node->is_null()) {
      leaf = from_wire<LeafNode>(*node, [](Reader& r) { return read_leaf_node(r); });
      if (!leaf) return std::nullopt;
    }
    out.staged_diff.diff.leaf_diff.emplace(static_cast<LeafNodeIndex>(std::stoul(k)), std::move(leaf));
  }
  for (const auto& [k, v] : parents->items()) {
    const Json* node = member(v, "node");
    if (!node) return std::nullopt;
    TreeSyncParentNode parent;
    if (!node->is_null()) {
      parent = from_wire<ParentNode>(*node, [](Reader& r) { return read_parent_node(r); });
      if (!parent) return std::nullopt;
    }
    out.staged_diff.diff.parent_diff.emplace(static_cast<ParentIndex>(std::stoul(k)), std::move(parent));
  }
  out.staged_diff.diff.size = *size;
  out.staged_diff.new_tree_hash = std::move(*th);
  auto gc = member(j, "group_context") ? read_group_context_json(*member(j, "group_context")) : std::nullopt;
  auto ith = member(j, "interim_transcript_hash") ? read_arr(*member(j, "interim_transcript_hash")) : std::nullopt;
  const Json* tag = member(j, "confirmation_tag");
  auto mac = tag && member(*tag, "mac_value") ? read_vl(*member(*tag, "mac_value")) : std::nullopt;
  if (!gc || !ith || !mac) return std::nullopt;
  out.group_context = std::move(*gc);
  out.interim_transcript_hash = std::move(*ith);
  out.confirmation_tag = std::move(*mac);
  return out;
}

Json optional_leaf_json(const std::optional<LeafNode>& leaf) {
  return leaf ? wire_form([&](Writer& w) { write_leaf_node(w, *leaf); }) : Json(nullptr);
}
std::optional<std::optional<LeafNode>> read_optional_leaf_json(const Json* j) {
  if (!j) return std::nullopt;
  if (j->is_null()) return std::optional<LeafNode>{};
  auto leaf = from_wire<LeafNode>(*j, [](Reader& r) { return read_leaf_node(r); });
  if (!leaf) return std::nullopt;
  return std::optional<LeafNode>(std::move(*leaf));
}

Json staged_commit_json(const StagedCommit& c) {
  Json refs = Json::array(), queued = Json::array();
  for (const auto& ref : c.staged_proposal_queue.proposal_references) refs.push_back(value_vl(ref));
  for (const QueuedProposal* q : queued_in_order(c.staged_proposal_queue))
    queued.push_back(Json::array(
        {value_vl(q->proposal_reference),
         Json{{"proposal", wire_form([&](Writer& w) { write_proposal(w, q->proposal); })},
              {"proposal_reference", value_vl(q->proposal_reference)},
              {"sender", sender_json(q->sender)},
              {"proposal_or_ref_type", q->proposal_or_ref_type == ProposalOrRefType::Proposal ? "Proposal" : "Reference"}}}));
  Json state;
  if (const auto* m = std::get_if<MemberStagedCommitState>(&c.state)) {
    Json keys = Json::array();
    for (const auto& kp : m->new_keypairs) keys.push_back(key_pair_json(kp));
    state = Json{{"GroupMember",
                  Json{{"group_epoch_secrets", epoch_secrets_json(m->group_epoch_secrets)},
                       {"message_secrets", message_secrets_json(m->message_secrets)},
                       {"staged_diff", staged_diff_json(m->staged_diff)},
                       {"new_keypairs", keys},
                       {"new_leaf_keypair_option", m->new_leaf_keypair_option ? key_pair_json(*m->new_leaf_keypair_option) : Json(nullptr)},
                       {"update_path_leaf_node", optional_leaf_json(m->update_path_leaf_node)}}}};
  } else {
    const auto& p = std::get<PublicStagedCommitState>(c.state);
    state = Json{{"PublicState", Json{{"staged_diff", staged_diff_json(p.staged_diff)},
                                      {"update_path_leaf_node", optional_leaf_json(p.update_path_leaf_node)}}}};
  }
  return Json{{"staged_proposal_queue", Json{{"proposal_references", refs}, {"queued_proposals", queued}}}, {"state", state}};
}

std::optional<StagedCommit> read_staged_commit_json(const Json& j) {
  StagedCommit c{{}, PublicStagedCommitState{}};
  const Json* queue = member(j, "staged_proposal_queue");
  const Json* queued = queue ? member(*queue, "queued_proposals") : nullptr;
  if (!queued || !queued->is_array()) return std::nullopt;
  for (const auto& entry : *queued) {
    if (!entry.is_array() || entry.size() != 2) return std::nullopt;
    const Json& q = entry[1];
    auto proposal = member(q, "proposal") ? from_wire<Proposal>(*member(q, "proposal"), [](Reader& r) { return read_proposal(r); })
                                          : std::nullopt;
    auto ref = member(q, "proposal_reference") ? read_value_vl(*member(q, "proposal_reference")) : std::nullopt;
    auto sender = member(q, "sender") ? read_sender_json(*member(q, "sender")) : std::nullopt;
    const Json* type = member(q, "proposal_or_ref_type");
    if (!proposal || !ref || !sender || !type) return std::nullopt;
    proposal_queue_add(c.staged_proposal_queue,
                       QueuedProposal{std::move(*proposal), std::move(*ref), *sender,
                                      *type == "Proposal" ? ProposalOrRefType::Proposal : ProposalOrRefType::Reference});
  }
  const Json* state = member(j, "state");
  if (!state) return std::nullopt;
  if (const Json* m = member(*state, "GroupMember")) {
    auto ges = member(*m, "group_epoch_secrets") ? read_epoch_secrets_json(*member(*m, "group_epoch_secrets")) : std::nullopt;
    auto ms = member(*m, "message_secrets") ? read_message_secrets_json(*member(*m, "message_secrets")) : std::nullopt;
    auto sd = member(*m, "staged_diff") ? read_staged_diff_json(*member(*m, "staged_diff")) : std::nullopt;
    const Json* keys = member(*m, "new_keypairs");
    const Json* leaf_kp = member(*m, "new_leaf_keypair_option");
    auto leaf = read_optional_leaf_json(member(*m, "update_path_leaf_node"));
    if (!ges || !ms || !sd || !keys || !keys->is_array() || !leaf_kp || !leaf) return std::nullopt;
    MemberStagedCommitState s{std::move(*ges), std::move(*ms), std::move(*sd), {}, std::nullopt, std::move(*leaf)};
    for (const auto& k : *keys) {
      auto kp = read_key_pair_json(k);
      if (!kp) return std::nullopt;
      s.new_keypairs.push_back(std::move(*kp));
    }
    if (!leaf_kp->is_null()) {
      auto kp = read_key_pair_json(*leaf_kp);
      if (!kp) return std::nullopt;
      s.new_leaf_keypair_option = std::move(*kp);
    }
    c.state = std::move(s);
    return c;
  }
  const Json* p = member(*state, "PublicState");
  if (!p) return std::nullopt;
  auto sd = member(*p, "staged_diff") ? read_staged_diff_json(*member(*p, "staged_diff")) : std::nullopt;
  auto leaf = read_optional_leaf_json(member(*p, "update_path_leaf_node"));
  if (!sd || !leaf) return std::nullopt;
  c.state = PublicStagedCommitState{std::move(*sd), std::move(*leaf)};
  return c;
}

Json commit_state_json(const MlsGroupState& state) {
  if (std::holds_alternative<Operational>(state)) return "Operational";
  if (std::holds_alternative<Inactive>(state)) return "Inactive";
  const auto& pending = std::get<PendingCommitState>(state);
  return Json{{"PendingCommit", Json{{pending.kind == PendingCommitKind::Member ? "Member" : "External",
                                      staged_commit_json(*pending.staged_commit)}}}};
}
std::optional<MlsGroupState> read_commit_state_json(const Json& j) {
  if (j == "Operational") return MlsGroupState(Operational{});
  if (j == "Inactive") return MlsGroupState(Inactive{});
  const Json* pending = member(j, "PendingCommit");
  if (!pending) return std::nullopt;
  PendingCommitKind kind = PendingCommitKind::Member;
  const Json* staged = member(*pending, "Member");
  if (!staged) {
    staged = member(*pending, "External");
    kind = PendingCommitKind::External;
  }
  if (!staged) return std::nullopt;
  auto c = read_staged_commit_json(*staged);
  if (!c) return std::nullopt;
  return MlsGroupState(PendingCommitState{kind, std::make_unique<StagedCommit>(std::move(*c))});
}

StorageResult<void> put(StorageProvider& storage, std::string_view label, std::string_view key, ByteView value) {
  auto r = storage.put(label, venlox::crypto::as_bytes(key), value);
  if (!r) return std::unexpected(MlsStorageError::provider(r.error()));
  return {};
}
StorageResult<void> put_json(StorageProvider& storage, std::string_view label, std::string_view key, const Json& value) {
  std::string text = value.dump();
  auto written = put(storage, label, key, venlox::crypto::as_bytes(text));
  venlox::crypto::secure_wipe(text.data(), text.size());  // the text may hold private keys
  return written;
}
StorageResult<void> remove(StorageProvider& storage, std::string_view label, std::string_view key) {
  auto r = storage.remove(label, venlox::crypto::as_bytes(key));
  if (!r) return std::unexpected(MlsStorageError::provider(r.error()));
  return {};
}
StorageResult<std::optional<Bytes>> get(StorageProvider& storage, std::string_view label, std::string_view key) {
  auto r = storage.get(label, venlox::crypto::as_bytes(key));
  if (!r) return std::unexpected(MlsStorageError::provider(r.error()));
  return std::move(*r);
}
// Parses a stored JSON value; the whole text must be one value.
StorageResult<Json> parse(const Bytes& value) {
  Json j = Json::parse(value.begin(), value.end(), nullptr, false);
  if (j.is_discarded()) return json_error("The stored value is not valid JSON.");
  return j;
}

}  // namespace

std::string MlsStorageError::message() const {
  switch (kind) {
    case Kind::Sql: return "SQL error: " + text;
    case Kind::Json: return "JSON error: " + text;
    case Kind::BinaryEncoding: return "binary encoding error";
    case Kind::UnknownTreeLayout: return fmt::format("unknown tree layout {}", value);
    case Kind::TrailingTreeBytes: return fmt::format("{} trailing bytes after the stored tree", value);
  }
  return text;
}

Bytes mls_kv_key(std::string_view label, ByteView key) {
  Bytes out(label.begin(), label.end());
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0x00);
  out.push_back(0x01);
  return out;
}

std::string group_id_key(ByteView group_id) { return value_vl(group_id).dump(); }

std::string epoch_key_pairs_id(ByteView group_id, std::uint64_t epoch, LeafNodeIndex leaf) {
  return group_id_key(group_id) + std::to_string(epoch) + std::to_string(leaf);
}

std::string queued_proposal_key(ByteView group_id, ByteView proposal_reference) {
  return "[" + group_id_key(group_id) + "," + value_vl(proposal_reference).dump() + "]";
}

StorageResult<void> write_public_group(StorageProvider& storage, const PublicGroup& group) {
  const std::string key = group_id_key(group.group_context.group_id);
  GK_CHECK(put(storage, labels::kTree, key, encode_tree(group.tree)));
  GK_CHECK(put_json(storage, labels::kConfirmationTag, key, Json{{"mac_value", vl(group.confirmation_tag)}}));
  GK_CHECK(put_json(storage, labels::kGroupContext, key, group_context_json(group.group_context)));
  return put_json(storage, labels::kInterimTranscriptHash, key, arr(group.interim_transcript_hash));
}

StorageResult<void> write_epoch_secrets(StorageProvider& storage, ByteView group_id, const GroupEpochSecrets& secrets) {
  return put_json(storage, labels::kEpochSecrets, group_id_key(group_id), epoch_secrets_json(secrets));
}

StorageResult<void> write_own_leaf_node_index(StorageProvider& storage, ByteView group_id, LeafNodeIndex index) {
  return put_json(storage, labels::kOwnLeafNodeIndex, group_id_key(group_id), Json(index));
}

StorageResult<void> write_message_secrets_store(StorageProvider& storage, ByteView group_id,
                                                const MessageSecretsStore& store) {
  return put_json(storage, labels::kMessageSecrets, group_id_key(group_id), message_secrets_store_json(store));
}

StorageResult<void> write_resumption_psks(StorageProvider& storage, ByteView group_id, const ResumptionPskStore& store) {
  return put_json(storage, labels::kResumptionPsk, group_id_key(group_id), resumption_psks_json(store));
}

StorageResult<void> write_join_config(StorageProvider& storage, ByteView group_id, const MlsGroupJoinConfig& config) {
  return put_json(storage, labels::kJoinConfig, group_id_key(group_id), join_config_json(config));
}

StorageResult<void> write_commit_state(StorageProvider& storage, ByteView group_id, const MlsGroupState& state) {
  return put_json(storage, labels::kGroupState, group_id_key(group_id), commit_state_json(state));
}

StorageResult<void> store_group(StorageProvider& storage, const MlsGroup& group) {
  const Bytes& id = group.group_id();
  GK_CHECK(write_public_group(storage, group.public_group));
  GK_CHECK(write_epoch_secrets(storage, id, group.group_epoch_secrets));
  GK_CHECK(write_own_leaf_node_index(storage, id, group.own_leaf_index));
  GK_CHECK(write_message_secrets_store(storage, id, group.message_secrets_store));
  GK_CHECK(write_resumption_psks(storage, id, group.resumption_psk_store));
  GK_CHECK(write_join_config(storage, id, group.join_config));
  return write_commit_state(storage, id, group.group_state);
}

StorageResult<void> write_epoch_key_pairs(StorageProvider& storage, ByteView group_id, std::uint64_t epoch,
                                          LeafNodeIndex leaf, const std::vector<EncryptionKeyPair>& key_pairs) {
  Json list = Json::array();
  for (const auto& kp : key_pairs) list.push_back(key_pair_json(kp));
  return put_json(storage, labels::kEpochKeyPairs, epoch_key_pairs_id(group_id, epoch, leaf), list);
}

StorageResult<std::vector<EncryptionKeyPair>> read_epoch_key_pairs(StorageProvider& storage, ByteView group_id,
                                                                   std::uint64_t epoch, LeafNodeIndex leaf) {
  GK_TRY(value, get(storage, labels::kEpochKeyPairs, epoch_key_pairs_id(group_id, epoch, leaf)));
  std::vector<EncryptionKeyPair> out;
  if (!value) return out;
  GK_TRY(j, parse(*value));
  venlox::crypto::secure_wipe(value->data(), value->size());
  if (!j.is_array()) return json_error("Stored key pairs are not a list.");
  for (const auto& item : j) {
    auto kp = read_key_pair_json(item);
    if (!kp) return json_error("A stored key pair is malformed.");
    out.push_back(std::move(*kp));
  }
  return out;
}

StorageResult<void> delete_epoch_key_pairs(StorageProvider& storage, ByteView group_id, std::uint64_t epoch,
                                           LeafNodeIndex leaf) {
  return remove(storage, labels::kEpochKeyPairs, epoch_key_pairs_id(group_id, epoch, leaf));
}

StorageResult<void> delete_stored_key_pair(StorageProvider& storage, ByteView public_key) {
  return remove(storage, labels::kEncryptionKeyPair, key_form(public_key).dump());
}

StorageResult<std::vector<Bytes>> read_proposal_queue_refs(StorageProvider& storage, ByteView group_id) {
  GK_TRY(value, get(storage, labels::kProposalQueueRefs, group_id_key(group_id)));
  std::vector<Bytes> out;
  if (!value) return out;
  GK_TRY(j, parse(*value));
  if (!j.is_array()) return json_error("The stored proposal references are not a list.");
  for (const auto& item : j) {
    auto text = read_arr(item);
    if (!text) return json_error("A stored proposal reference is malformed.");
    GK_TRY(ref_json, parse(*text));
    auto ref = read_value_vl(ref_json);
    if (!ref) return json_error("A stored proposal reference is malformed.");
    out.push_back(std::move(*ref));
  }
  return out;
}

StorageResult<void> delete_stored_proposals(StorageProvider& storage, ByteView group_id) {
  GK_TRY(refs, read_proposal_queue_refs(storage, group_id));
  for (const auto& ref : refs) GK_CHECK(remove(storage, labels::kQueuedProposal, queued_proposal_key(group_id, ref)));
  return remove(storage, labels::kProposalQueueRefs, group_id_key(group_id));
}

StorageResult<void> delete_stored_own_leaves(StorageProvider& storage, ByteView group_id) {
  return remove(storage, labels::kOwnLeafNodes, group_id_key(group_id));
}

StorageResult<void> delete_group_storage(StorageProvider& storage, const MlsGroup& group) {
  const Bytes& id = group.group_id();
  const std::string key = group_id_key(id);
  for (auto label : {labels::kTree, labels::kConfirmationTag, labels::kGroupContext, labels::kInterimTranscriptHash,
                     labels::kOwnLeafNodeIndex, labels::kEpochSecrets, labels::kMessageSecrets, labels::kResumptionPsk,
                     labels::kJoinConfig, labels::kOwnLeafNodes, labels::kGroupState})
    GK_CHECK(remove(storage, label, key));
  GK_CHECK(delete_stored_proposals(storage, id));
  return delete_epoch_key_pairs(storage, id, group.epoch(), group.own_leaf_index);
}

StorageResult<void> write_signature_key_pair(StorageProvider& storage, const SignatureKeyPair& pair) {
  const std::string key = arr(signature_key_pair_id(pair.public_key(), pair.signature_scheme())).dump();
  std::string value = pair.to_json().dump();
  auto written = put(storage, labels::kSignatureKeyPair, key, venlox::crypto::as_bytes(value));
  venlox::crypto::secure_wipe(value.data(), value.size());
  return written;
}

StorageResult<std::optional<SignatureKeyPair>> read_signature_key_pair(StorageProvider& storage, ByteView public_key,
                                                                       SignatureScheme scheme) {
  const std::string key = arr(signature_key_pair_id(public_key, scheme)).dump();
  GK_TRY(value, get(storage, labels::kSignatureKeyPair, key));
  if (!value) return std::optional<SignatureKeyPair>{};
  auto j = nlohmann::json::parse(value->begin(), value->end(), nullptr, false);
  venlox::crypto::secure_wipe(value->data(), value->size());
  if (j.is_discarded()) return json_error("The stored signature key pair is not valid JSON.");
  auto pair = SignatureKeyPair::from_json(j);
  if (!pair) return json_error("The stored signature key pair is malformed.");
  return std::optional<SignatureKeyPair>(std::move(*pair));
}

StorageResult<std::optional<MlsGroup>> load_group(StorageProvider& storage, ByteView group_id) {
  const std::string key = group_id_key(group_id);
  GK_TRY(tree_bytes, get(storage, labels::kTree, key));
  if (!tree_bytes) return std::optional<MlsGroup>{};
  if (tree_bytes->empty() || (*tree_bytes)[0] != 0x00)
    return json_error("Only the binary tree layout is read.");
  auto tree = decode_tree(*tree_bytes);
  if (!tree) {
    const auto& e = tree.error();
    switch (e.kind) {
      case TreeLayoutError::Kind::UnknownLayout: return std::unexpected(MlsStorageError{K::UnknownTreeLayout, {}, e.value});
      case TreeLayoutError::Kind::TrailingBytes: return std::unexpected(MlsStorageError{K::TrailingTreeBytes, {}, e.value});
      case TreeLayoutError::Kind::BinaryEncoding: return std::unexpected(MlsStorageError{K::BinaryEncoding, {}, 0});
    }
  }
  // Every other row must be present and parse.
  const auto row = [&](std::string_view label) -> StorageResult<Json> {
    GK_TRY(value, get(storage, label, key));
    if (!value) return json_error(fmt::format("The stored group has no {} row.", label));
    auto j = parse(*value);
    venlox::crypto::secure_wipe(value->data(), value->size());
    return j;
  };
  MlsGroup group;
  group.public_group.tree = std::move(*tree);
  GK_TRY(tag, row(labels::kConfirmationTag));
  GK_TRY(context, row(labels::kGroupContext));
  GK_TRY(interim, row(labels::kInterimTranscriptHash));
  GK_TRY(index, row(labels::kOwnLeafNodeIndex));
  GK_TRY(epoch_secrets, row(labels::kEpochSecrets));
  GK_TRY(message_secrets, row(labels::kMessageSecrets));
  GK_TRY(psks, row(labels::kResumptionPsk));
  GK_TRY(config, row(labels::kJoinConfig));
  GK_TRY(state, row(labels::kGroupState));
  auto mac = member(tag, "mac_value") ? read_vl(*member(tag, "mac_value")) : std::nullopt;
  auto gc = read_group_context_json(context);
  auto ith = read_arr(interim);
  auto ges = read_epoch_secrets_json(epoch_secrets);
  auto mss = read_message_secrets_store_json(message_secrets);
  auto rps = read_resumption_psks_json(psks);
  auto jc = read_join_config_json(config);
  auto gs = read_commit_state_json(state);
  if (!mac || !gc || !ith || !index.is_number_unsigned() || !ges || !mss || !rps || !jc || !gs)
    return json_error("A stored group row is malformed.");
  group.public_group.confirmation_tag = std::move(*mac);
  group.public_group.group_context = std::move(*gc);
  group.public_group.interim_transcript_hash = std::move(*ith);
  group.own_leaf_index = index.get<LeafNodeIndex>();
  group.group_epoch_secrets = std::move(*ges);
  group.message_secrets_store = std::move(*mss);
  group.resumption_psk_store = std::move(*rps);
  group.join_config = *jc;
  group.group_state = std::move(*gs);
  return std::optional<MlsGroup>(std::move(group));
}

}  // namespace grovekit
