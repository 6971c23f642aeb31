/*
 * Turns a group's ratchet tree into a compact binary value and back, and a staged commit into JSON
 * text and back. write_tree_value runs one writer over BinOut twice, and read_tree_value looks at
 * the leading bytes to choose between BinIn and the JSON reader. The binary form has no field
 * names, so the paired write and read functions must agree on field order and variant numbers. One
 * BinIn carries the position and nesting depth through a whole read, and the first error ends it.
 * The JSON half names its fields in shape tables, whose positions select the branch that reads a
 * field.
 */
#include "stored_tree.hpp"

#include <fmt/format.h>

#include "stored_nodes.hpp"
#include "stored_secrets.hpp"

namespace grovekit {

namespace {

// ---------------------------------------------------------------------------------------
// The compact binary encoding: unsigned integers and counts as little-endian base-128
// varints, byte strings and sequences as a count then the items, optional values behind
// a 0/1 byte, enumerations as their variant index then the payload.

constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;
// Bounds a recursion that the input controls: a leaf node holds extensions, a ratchet tree
// extension holds leaf nodes. Without a limit, trees nested inside trees could exhaust the stack.
constexpr int kMaxNesting = 128;

// Runs once counting and once writing into a buffer of the counted size, so a large
// tree is not copied through a chain of growing buffers.
class BinOut {
 public:
  // A counting instance takes the same calls but leaves `out` empty and just advances count_, so
  // count() is the exact size a writing instance produces from the same data.
  explicit BinOut(bool counting) : counting_(counting) {}
  void varint(std::uint64_t v) {
    // Low seven bits go first, with 0x80 set on a byte that has a successor. For 300, 300 | 0x80
    // cut to eight bits is 0xAC, then 300 >> 7 = 2 goes out as 0x02. Zero is the single byte 0x00.
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  void bytes(ByteView b) {
    varint(b.size());
    // The length prefix was already counted through byte(), so just the payload is added here.
    count_ += b.size();
    if (!counting_) out.insert(out.end(), b.begin(), b.end());
  }
  void option(bool present) { byte(present ? 1 : 0); }
  void byte(std::uint8_t b) {
    ++count_;
    if (!counting_) out.push_back(b);
  }
  std::size_t count() const { return count_; }
  Bytes out;

 private:
  bool counting_;
  std::size_t count_ = 0;
};

// The integer size a varint must fit, which sets how many bytes varint() will accept.
enum class VarintWidth : std::uint8_t { U16, U32, U64 };

// A cursor over borrowed bytes: the buffer must outlive the reader, while bytes() hands back
// copies. A failed read does not rewind pos_, so a reader that has reported an error cannot be
// resumed.
class BinIn {
 public:
  explicit BinIn(ByteView data) : data_(data) {}
  // Cannot wrap below zero, because pos_ moves forward only after a check against the end of
  // data_.
  std::size_t remaining() const { return data_.size() - pos_; }

  StorageResult<std::uint64_t> varint(VarintWidth width) {
    // The longest encoding per width, then the largest last byte it may have. For U16, two bytes
    // carry 14 bits, so the third may add 2 more, at most 0x03. U32 has 4 bits left after four
    // bytes (0x0F), and U64 has one left after nine (0x01).
    const std::size_t max_len = width == VarintWidth::U16 ? 3 : width == VarintWidth::U32 ? 5 : 10;
    const std::uint8_t last_max = width == VarintWidth::U16 ? 0x03 : width == VarintWidth::U32 ? 0x0F : 0x01;
    std::uint64_t v = 0;
    for (std::size_t n = 0; n < max_len; ++n) {
      if (pos_ >= data_.size()) return std::unexpected(unexpected_end());
      const std::uint8_t b = data_[pos_++];
      // Catches overflow and overlong input together: the last_max values lack the 0x80 bit, so a
      // last byte that asks for a successor is refused too. As a U16, FF FF 03 gives 65535 and FF
      // FF 04 fails.
      if (n == max_len - 1 && b > last_max) return std::unexpected(bad_varint());
      // Widened before the shift, which reaches 63 for a ten-byte value and would be undefined on
      // an int.
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * n);
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(bad_varint());
  }
  StorageResult<std::uint16_t> u16() {
    // The U16 limit has already refused values above 65535, so the cast below loses nothing.
    GK_TRY(v, varint(VarintWidth::U16));
    return static_cast<std::uint16_t>(v);
  }
  StorageResult<std::uint32_t> u32() {
    GK_TRY(v, varint(VarintWidth::U32));
    return static_cast<std::uint32_t>(v);
  }
  StorageResult<std::uint64_t> u64() { return varint(VarintWidth::U64); }
  StorageResult<Bytes> bytes() {
    GK_TRY(n, varint(VarintWidth::U64));
    // Comparing n with what is left, rather than testing pos_ + n, keeps a huge length from
    // wrapping the sum, and refuses it before memory is allocated.
    if (n > remaining()) return std::unexpected(unexpected_end());
    Bytes b(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return b;
  }
  StorageResult<bool> option() {
    if (pos_ >= data_.size()) return std::unexpected(unexpected_end());
    const std::uint8_t b = data_[pos_++];
    // Values other than 0 and 1 are an error rather than "present", which stops a reader that has
    // got out of step with the data.
    if (b > 1) return std::unexpected(error("invalid optional-value byte in the stored tree"));
    return b == 1;
  }
  StorageResult<std::uint32_t> variant(std::uint32_t count) {
    GK_TRY(i, u32());
    // Callers use the result directly as a table position or an enumerator, so the bound has to be
    // enforced here.
    if (i >= count)
      return std::unexpected(
          error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, count)));
    return i;
  }
  // A sequence: reserves ahead only what the remaining input can back.
  template <class T, class F>
  StorageResult<std::vector<T>> sequence(F&& read_one) {
    GK_TRY(n, varint(VarintWidth::U64));
    std::vector<T> out;
    // An item takes at least one byte in the encodings read here, so a count above remaining()
    // cannot be met: it gets no reservation, and the loop fails when the input runs out. The byte
    // cap matters because an item in memory can be far larger than its encoding, as with an absent
    // node that takes one byte. Longer sequences still load, with push_back growing the vector.
    if (n <= remaining()) out.reserve(std::min<std::size_t>(n, kMaxReserveBytes / sizeof(T)));
    for (std::uint64_t i = 0; i < n; ++i) {
      GK_TRY(v, read_one());
      out.push_back(std::move(v));
    }
    return out;
  }
  template <class T, class F>
  StorageResult<std::optional<T>> optional(F&& read_one) {
    // The result has two layers: the outer reports a failed read, the inner an absent value. A 0
    // byte is therefore a success holding nullopt.
    GK_TRY(present, option());
    if (!present) return std::optional<T>{};
    GK_TRY(v, read_one());
    return std::optional<T>(std::move(v));
  }
  StorageResult<void> enter() {
    // The 128th nested tree is accepted and the 129th refused. An error between enter() and
    // leave() leaves the depth raised, which has no effect because that error ends the whole read.
    if (++depth_ > kMaxNesting) return std::unexpected(error("ratchet trees nested too deep in the stored tree"));
    return {};
  }
  void leave() { --depth_; }

  // The last member is a number that read_tree_value fills for other kinds of error, with a layout
  // version or a count of leftover bytes.
  static MlsStorageError error(std::string m) { return {MlsStorageError::Kind::BinaryEncoding, std::move(m), 0}; }

 private:
  static MlsStorageError unexpected_end() { return error("unexpected end of the stored tree"); }
  static MlsStorageError bad_varint() { return error("malformed variable-length integer in the stored tree"); }
  ByteView data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// The three type-code enumerations (stored_nodes.hpp): named variants by position, then
// Grease and the catch-all, both with the code.
void write_type_code(BinOut& out, std::uint16_t code, std::span<const std::uint16_t> named) {
  // The position in `named` is what gets stored, so reordering a table changes the meaning of
  // values already written, and even appending shifts the two indices after the names. With three
  // named codes, the second is stored as 1, a grease code as 3 followed by the code, and another
  // code as 4 followed by the code.
  for (std::size_t i = 0; i < named.size(); ++i)
    if (named[i] == code) {
      out.varint(i);
      return;
    }
  out.varint(is_grease(code) ? named.size() : named.size() + 1);
  out.varint(code);
}

// Accepts the named positions plus two more. Both extra indices lead to the same read, since the
// writer works out afresh from the code whether it is grease.
StorageResult<std::uint16_t> read_type_code(BinIn& in, std::span<const std::uint16_t> named) {
  GK_TRY(i, in.variant(static_cast<std::uint32_t>(named.size() + 2)));
  if (i < named.size()) return named[i];
  return in.u16();
}

void write_credential(BinOut& out, const Credential& c) {
  write_type_code(out, c.credential_type.code, kCredentialTypeCodes);
  out.bytes(c.serialized_credential_content);
}

StorageResult<Credential> read_credential(BinIn& in) {
  Credential c;
  GK_TRY(type, read_type_code(in, kCredentialTypeCodes));
  c.credential_type = {type};
  GK_TRY(content, in.bytes());
  c.serialized_credential_content = std::move(content);
  return c;
}

// The count goes first because nothing marks the end of the items; BinIn::sequence reads this
// back.
template <class T, class W>
void write_sequence(BinOut& out, const std::vector<T>& items, W&& write_one) {
  out.varint(items.size());
  for (const auto& item : items) write_one(item);
}

// Declared ahead because the functions are mutually recursive through extensions that hold a
// ratchet tree.
void write_leaf_node(BinOut& out, const LeafNode& leaf);
StorageResult<LeafNode> read_leaf_node(BinIn& in);

void write_parent_node(BinOut& out, const ParentNode& p) {
  out.bytes(p.encryption_key);
  out.bytes(p.parent_hash);
  write_sequence(out, p.unmerged_leaves, [&](LeafNodeIndex i) { out.varint(i); });
}

// These reads must keep the order of write_parent_node. The first two fields are both byte
// strings, so swapping them would still decode, but into the wrong members.
StorageResult<ParentNode> read_parent_node(BinIn& in) {
  ParentNode p;
  GK_TRY(key, in.bytes());
  GK_TRY(hash, in.bytes());
  GK_TRY(unmerged, in.sequence<LeafNodeIndex>([&] { return in.u32(); }));
  p.encryption_key = std::move(key);
  p.parent_hash = std::move(hash);
  p.unmerged_leaves = std::move(unmerged);
  return p;
}

void write_extension(BinOut& out, const Extension& e) {
  // Works from the stored form, where the kind is explicit and the payload is split into fields.
  // The kind's number goes into the data, so the enumerators must keep their values.
  const StoredExtension s = stored_extension_of(e);
  out.varint(s.kind);
  switch (s.kind) {
    case StoredExtension::ApplicationId:
    case StoredExtension::ExternalPub:
      out.bytes(s.bytes);
      return;
    case StoredExtension::RatchetTree:
      write_sequence(out, s.nodes, [&](const std::optional<Node>& node) {
        out.option(node.has_value());
        if (!node) return;
        // The variant's own index is the tag, and read_extension takes 0 for a leaf and 1 for a
        // parent, so LeafNode has to stay the first alternative of Node.
        out.varint(node->index());
        if (const auto* leaf = std::get_if<LeafNode>(&*node))
          write_leaf_node(out, *leaf);
        else
          write_parent_node(out, std::get<ParentNode>(*node));
      });
      return;
    case StoredExtension::RequiredCapabilities:
      // Three lists in a row, each coded against its own table. An index has a meaning only
      // together with the table of its list, so the reader must use the same tables in the same
      // order.
      write_sequence(out, s.required.extension_types, [&](ExtensionType t) { write_type_code(out, t.code, kExtensionTypeCodes); });
      write_sequence(out, s.required.proposal_types, [&](ProposalType t) { write_type_code(out, t.code, kProposalTypeCodes); });
      write_sequence(out, s.required.credential_types, [&](CredentialType t) { write_type_code(out, t.code, kCredentialTypeCodes); });
      return;
    case StoredExtension::ExternalSenders:
      write_sequence(out, s.senders, [&](const ExternalSender& sender) {
        out.bytes(sender.signature_key);
        write_credential(out, sender.credential);
      });
      return;
    case StoredExtension::LastResort:
      return;
    case StoredExtension::Unknown:
      // The kind does not say which extension this was, so the numeric type is stored with the raw
      // bytes.
      out.varint(s.code);
      out.bytes(s.bytes);
      return;
  }
}

template <class T>
StorageResult<std::vector<T>> read_type_codes(BinIn& in, std::span<const std::uint16_t> named) {
  return in.sequence<T>([&]() -> StorageResult<T> {
    GK_TRY(code, read_type_code(in, named));
    return T{code};
  });
}

StorageResult<Extension> read_extension(BinIn& in) {
  StoredExtension s;
  // Seven kinds, one for each case below. The bound is what makes the cast valid; a new kind needs
  // this count raised as well as a case in both switches.
  GK_TRY(kind, in.variant(7));
  s.kind = static_cast<StoredExtension::Kind>(kind);
  switch (s.kind) {
    case StoredExtension::ApplicationId:
    case StoredExtension::ExternalPub: {
      GK_TRY(b, in.bytes());
      s.bytes = std::move(b);
      break;
    }
    case StoredExtension::RatchetTree: {
      // Entered before the nodes are read, because a leaf among them can carry another ratchet
      // tree extension and lead back to this point.
      GK_CHECK(in.enter());
      GK_TRY(nodes, in.sequence<std::optional<Node>>([&] {
        return in.optional<Node>([&]() -> StorageResult<Node> {
          GK_TRY(v, in.variant(2));
          if (v == 0) {
            GK_TRY(leaf, read_leaf_node(in));
            return Node(std::move(leaf));
          }
          GK_TRY(parent, read_parent_node(in));
          return Node(std::move(parent));
        });
      }));
      in.leave();
      s.nodes = std::move(nodes);
      break;
    }
    case StoredExtension::RequiredCapabilities: {
      GK_TRY(ext, read_type_codes<ExtensionType>(in, kExtensionTypeCodes));
      GK_TRY(prop, read_type_codes<ProposalType>(in, kProposalTypeCodes));
      GK_TRY(cred, read_type_codes<CredentialType>(in, kCredentialTypeCodes));
      s.required = {std::move(ext), std::move(prop), std::move(cred)};
      break;
    }
    case StoredExtension::ExternalSenders: {
      GK_TRY(senders, in.sequence<ExternalSender>([&]() -> StorageResult<ExternalSender> {
        GK_TRY(key, in.bytes());
        GK_TRY(cred, read_credential(in));
        return ExternalSender{std::move(key), std::move(cred)};
      }));
      s.senders = std::move(senders);
      break;
    }
    case StoredExtension::LastResort:
      break;
    case StoredExtension::Unknown: {
      GK_TRY(code, in.u16());
      GK_TRY(data, in.bytes());
      s.code = code;
      s.bytes = std::move(data);
      break;
    }
  }
  // Rebuilds the extension from its parts, reversing the stored_extension_of call in
  // write_extension.
  return extension_of(s);
}

void write_leaf_node(BinOut& out, const LeafNode& leaf) {
  const LeafNodePayload& p = leaf.payload;
  out.bytes(p.encryption_key);
  out.bytes(p.signature_key);
  write_credential(out, p.credential);
  const Capabilities& c = p.capabilities;
  // MLS 1.0 is the lone index 0; another version is index 1 followed by its code.
  write_sequence(out, c.versions, [&](ProtocolVersion v) {
    out.varint(v.is_mls10() ? 0 : 1);
    if (!v.is_mls10()) out.varint(v.code);
  });
  // Ciphersuites are stored as plain numbers without a table of names, unlike the three lists of
  // type codes that follow.
  write_sequence(out, c.ciphersuites, [&](std::uint16_t s) { out.varint(s); });
  write_sequence(out, c.extensions, [&](ExtensionType t) { write_type_code(out, t.code, kExtensionTypeCodes); });
  write_sequence(out, c.proposals, [&](ProposalType t) { write_type_code(out, t.code, kProposalTypeCodes); });
  write_sequence(out, c.credentials, [&](CredentialType t) { write_type_code(out, t.code, kCredentialTypeCodes); });
  // The tags 0, 1 and 2 are literals rather than values of LeafNodeSourceType, so the stored
  // numbers do not depend on that enum. What follows the tag belongs to the source: two lifetime
  // bounds for a key package, nothing for an update, the parent hash for a commit.
  switch (p.leaf_node_source.type) {
    case LeafNodeSourceType::KeyPackage:
      out.varint(0);
      out.varint(p.leaf_node_source.lifetime.not_before);
      out.varint(p.leaf_node_source.lifetime.not_after);
      break;
    case LeafNodeSourceType::Update:
      out.varint(1);
      break;
    case LeafNodeSourceType::Commit:
      out.varint(2);
      out.bytes(p.leaf_node_source.parent_hash);
      break;
  }
  write_sequence(out, p.extensions, [&](const Extension& e) { write_extension(out, e); });
  out.bytes(leaf.signature);
}

// Mirrors write_leaf_node step by step. With no tags between the fields, a change to one function
// needs the same change in the other, and alters how stored values are read.
StorageResult<LeafNode> read_leaf_node(BinIn& in) {
  LeafNode leaf;
  LeafNodePayload& p = leaf.payload;
  GK_TRY(encryption_key, in.bytes());
  GK_TRY(signature_key, in.bytes());
  GK_TRY(credential, read_credential(in));
  p.encryption_key = std::move(encryption_key);
  p.signature_key = std::move(signature_key);
  p.credential = std::move(credential);
  GK_TRY(versions, in.sequence<ProtocolVersion>([&]() -> StorageResult<ProtocolVersion> {
    GK_TRY(v, in.variant(2));
    if (v == 0) return kMls10;
    GK_TRY(code, in.u16());
    return ProtocolVersion{code};
  }));
  GK_TRY(suites, in.sequence<std::uint16_t>([&] { return in.u16(); }));
  GK_TRY(extensions, read_type_codes<ExtensionType>(in, kExtensionTypeCodes));
  GK_TRY(proposals, read_type_codes<ProposalType>(in, kProposalTypeCodes));
  GK_TRY(credentials, read_type_codes<CredentialType>(in, kCredentialTypeCodes));
  p.capabilities = {std::move(versions), std::move(suites), std::move(extensions), std::move(proposals),
                    std::move(credentials)};
  // variant(3) has ruled out tags above 2, so the final else below is the commit case.
  GK_TRY(source, in.variant(3));
  if (source == 0) {
    GK_TRY(not_before, in.u64());
    GK_TRY(not_after, in.u64());
    p.leaf_node_source = LeafNodeSource::key_package({not_before, not_after});
  } else if (source == 1) {
    p.leaf_node_source = LeafNodeSource::update();
  } else {
    GK_TRY(parent_hash, in.bytes());
    p.leaf_node_source = LeafNodeSource::commit(std::move(parent_hash));
  }
  // read_extension can call back into this function for the leaves of a nested tree; the depth
  // held in `in` spans those calls.
  GK_TRY(list, in.sequence<Extension>([&] { return read_extension(in); }));
  p.extensions = std::move(list);
  GK_TRY(signature, in.bytes());
  leaf.signature = std::move(signature);
  return leaf;
}

// Matches BinIn::optional: a presence byte, then the node if there is one. A blank tree position
// thus costs one byte.
void write_optional_leaf(BinOut& out, const TreeSyncLeafNode& leaf) {
  out.option(leaf.has_value());
  if (leaf) write_leaf_node(out, *leaf);
}
void write_optional_parent(BinOut& out, const TreeSyncParentNode& parent) {
  out.option(parent.has_value());
  if (parent) write_parent_node(out, *parent);
}

// ---------------------------------------------------------------------------------------
// JSON forms of the tree records and the staged commit

constexpr FieldShape kNodeFields[] = {{"node", FieldPresence::AbsentIsNone}};
// Order matters in these tables, because a read_record callback receives the field's position:
// `tree_hash` is 1 in read_tree_json. Moving an entry means changing the branch that handles it.
constexpr FieldShape kTreeSyncFields[] = {{"tree"}, {"tree_hash"}};
constexpr FieldShape kBinaryTreeFields[] = {{"leaf_nodes"}, {"parent_nodes"}, {"default_leaf"}, {"default_parent"}};
constexpr FieldShape kStagedCommitFields[] = {{"staged_proposal_queue"}, {"state"}};
// AbsentIsNone marks a field that may be missing from the text. The writers still put the key out,
// with null when the value is empty.
constexpr FieldShape kPublicStateFields[] = {{"staged_diff"}, {"update_path_leaf_node", FieldPresence::AbsentIsNone}};
constexpr FieldShape kMemberStateFields[] = {{"group_epoch_secrets"},
                                            {"message_secrets"},
                                            {"staged_diff"},
                                            {"new_keypairs"},
                                            {"new_leaf_keypair_option", FieldPresence::AbsentIsNone},
                                            {"update_path_leaf_node", FieldPresence::AbsentIsNone}};
constexpr FieldShape kPublicDiffFields[] = {{"staged_diff"}, {"group_context"}, {"interim_transcript_hash"},
                                           {"confirmation_tag"}};
constexpr FieldShape kTreeSyncDiffFields[] = {{"diff"}, {"new_tree_hash"}};
constexpr FieldShape kAbDiffFields[] = {{"leaf_diff"}, {"parent_diff"}, {"size"}};
constexpr FieldShape kKeyPairFields[] = {{"public_key"}, {"private_key"}};
constexpr FieldShape kPrivateKeyFields[] = {{"key"}};
// Position decides here as well: read_staged_commit_json takes 1 for the group member's state and
// 0 for the public one.
constexpr VariantShape kStateVariants[] = {{"PublicState", VariantKind::Newtype}, {"GroupMember", VariantKind::Newtype}};

template <class T, class F>
JsonResult<std::optional<T>> read_node_record(JsonIn& in, std::string_view record, F&& read_node) {
  // Starts empty, so a blank position comes back as nullopt inside a successful result.
  std::optional<T> node;
  GK_CHECK(read_record(in, RecordShape{record, kNodeFields}, [&](std::size_t) {
    return assign_to(node, read_optional_of<T>(in, read_node));
  }));
  return node;
}

JsonResult<TreeSyncLeafNode> read_leaf_record(JsonIn& in) {
  return read_node_record<LeafNode>(in, "TreeSyncLeafNode", read_leaf_node_json);
}
JsonResult<TreeSyncParentNode> read_parent_record(JsonIn& in) {
  return read_node_record<ParentNode>(in, "TreeSyncParentNode", read_parent_node_json);
}

template <class T, class W>
void write_optional_json(JsonOut& out, const std::optional<T>& v, W&& write_value) {
  if (v)
    write_value(out, *v);
  else
    out.null();
}

void write_leaf_record(JsonOut& out, const TreeSyncLeafNode& leaf) {
  out.begin_object().key("node");
  write_optional_json(out, leaf, write_leaf_node_json);
  out.end_object();
}
void write_parent_record(JsonOut& out, const TreeSyncParentNode& parent) {
  out.begin_object().key("node");
  write_optional_json(out, parent, write_parent_node_json);
  out.end_object();
}

JsonResult<StoredTreeSync> read_tree_json(JsonIn& in) {
  StoredTreeSync t;
  GK_CHECK(read_record(in, RecordShape{"TreeSync", kTreeSyncFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 1) return assign_to(t.tree_hash, read_byte_string(in));
    // The default nodes sit inside the inner ABinaryTree object in the text but are members of
    // StoredTreeSync, beside the tree. The inner callback therefore fills both t.tree and t.
    return read_record(in, RecordShape{"ABinaryTree", kBinaryTreeFields}, [&](std::size_t f) -> JsonResult<void> {
      switch (f) {
        case 0: return assign_to(t.tree.leaf_nodes, read_vector_of<TreeSyncLeafNode>(in, read_leaf_record));
        case 1: return assign_to(t.tree.parent_nodes, read_vector_of<TreeSyncParentNode>(in, read_parent_record));
        case 2: return assign_to(t.default_leaf, read_leaf_record(in));
        default: return assign_to(t.default_parent, read_parent_record(in));
      }
    });
  }));
  return t;
}

// Maps keyed by a node index: objects with the index as a quoted decimal number.
template <class T, class W>
void write_index_map(JsonOut& out, const std::map<std::uint32_t, T>& map, W&& write_value) {
  // std::map iterates in ascending index order, so equal maps give their keys in the same order.
  // An empty map becomes an empty object.
  out.begin_object();
  for (const auto& [index, value] : map) {
    out.key(std::to_string(index));
    write_value(out, value);
  }
  out.end_object();
}

template <class T, class F>
JsonResult<std::map<std::uint32_t, T>> read_index_map(JsonIn& in, F&& read_value) {
  // Checked first so that another kind of value is reported as a type error that names a map.
  if (in.peek() != '{') return std::unexpected(in.invalid_type("a map"));
  GK_CHECK(in.begin_object());
  std::map<std::uint32_t, T> map;
  bool first = true;
  while (true) {
    GK_TRY(index, in.next_index_key(first));
    if (!index) return map;
    GK_TRY(value, read_value(in));
    // Should an index come twice, the later value replaces the earlier one.
    map.insert_or_assign(*index, std::move(value));
  }
}

// Writes nested objects by hand, so the keys must match kPublicDiffFields, kTreeSyncDiffFields and
// kAbDiffFields, which the readers use. The innermost object closes after `size` and the middle
// one after `new_tree_hash`; the remaining keys belong to the outer object.
void write_public_diff(JsonOut& out, const StagedPublicGroupDiff& d) {
  out.begin_object();
  out.key("staged_diff").begin_object().key("diff").begin_object();
  out.key("leaf_diff");
  write_index_map(out, d.staged_diff.diff.leaf_diff, write_leaf_record);
  out.key("parent_diff");
  write_index_map(out, d.staged_diff.diff.parent_diff, write_parent_record);
  out.key("size").number(d.staged_diff.diff.size);
  out.end_object();
  out.key("new_tree_hash").bytes(d.staged_diff.new_tree_hash);
  out.end_object();
  out.key("group_context");
  write_group_context_json(out, d.group_context);
  out.key("interim_transcript_hash").bytes(d.interim_transcript_hash);
  out.key("confirmation_tag");
  write_mac_json(out, d.confirmation_tag);
  out.end_object();
}

JsonResult<StagedAbDiff> read_ab_diff(JsonIn& in) {
  StagedAbDiff d;
  GK_CHECK(read_record(in, RecordShape{"StagedAbDiff", kAbDiffFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(d.leaf_diff, read_index_map<TreeSyncLeafNode>(in, read_leaf_record));
    if (i == 1) return assign_to(d.parent_diff, read_index_map<TreeSyncParentNode>(in, read_parent_record));
    return assign_to(d.size, read_u32(in));
  }));
  return d;
}

JsonResult<StagedPublicGroupDiff> read_public_diff(JsonIn& in) {
  StagedPublicGroupDiff d;
  GK_CHECK(read_record(in, RecordShape{"StagedPublicGroupDiff", kPublicDiffFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0:
        return read_record(in, RecordShape{"StagedTreeSyncDiff", kTreeSyncDiffFields}, [&](std::size_t f) {
          if (f == 0) return assign_to(d.staged_diff.diff, read_ab_diff(in));
          return assign_to(d.staged_diff.new_tree_hash, read_byte_string(in));
        });
      case 1: return assign_to(d.group_context, read_group_context_json(in));
      case 2: return assign_to(d.interim_transcript_hash, read_byte_string(in));
      default: return assign_to(d.confirmation_tag, read_mac_json(in));
    }
  }));
  return d;
}

// The private key gets an object of its own, giving {"public_key":...,"private_key":{"key":...}}.
// The output holds the key itself, so a caller must treat the text as secret.
void write_key_pair_record(JsonOut& out, const EncryptionKeyPair& k) {
  out.begin_object().key("public_key");
  write_encryption_key_json(out, k.public_key);
  out.key("private_key");
  write_wrapped_vl_bytes(out, "key", k.private_key.view());
  out.end_object();
}

JsonResult<EncryptionKeyPair> read_key_pair_record(JsonIn& in) {
  EncryptionKeyPair k;
  GK_CHECK(read_record(in, RecordShape{"EncryptionKeyPair", kKeyPairFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(k.public_key, read_encryption_key_json(in));
    return read_record(in, RecordShape{"EncryptionPrivateKey", kPrivateKeyFields},
                       [&](std::size_t) { return assign_to(k.private_key, read_secret_vl_bytes(in)); });
  }));
  return k;
}

// Gathers the fields in locals and builds the state once the record has been read. message_secrets
// is optional so that it can be empty until its field arrives; the dereference at the end relies
// on read_record failing if that field, not marked AbsentIsNone, is missing.
JsonResult<MemberStagedCommitState> read_member_state(JsonIn& in) {
  GroupEpochSecrets epoch_secrets;
  std::optional<MessageSecrets> message_secrets;
  StagedPublicGroupDiff diff;
  std::vector<EncryptionKeyPair> keypairs;
  std::optional<EncryptionKeyPair> leaf_keypair;
  std::optional<LeafNode> leaf;
  GK_CHECK(read_record(in, RecordShape{"MemberStagedCommitState", kMemberStateFields}, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: return assign_to(epoch_secrets, read_group_epoch_secrets_json(in));
      case 1: return assign_to(message_secrets, read_message_secrets_json(in));
      case 2: return assign_to(diff, read_public_diff(in));
      case 3: return assign_to(keypairs, read_vector_of<EncryptionKeyPair>(in, read_key_pair_record));
      case 4: return assign_to(leaf_keypair, read_optional_of<EncryptionKeyPair>(in, read_key_pair_record));
      default: return assign_to(leaf, read_optional_of<LeafNode>(in, read_leaf_node_json));
    }
  }));
  return MemberStagedCommitState{std::move(epoch_secrets), std::move(*message_secrets), std::move(diff),
                                       std::move(keypairs),      std::move(leaf_keypair),      std::move(leaf)};
}

}  // namespace

// Uses the same record as the key pairs inside a staged commit, so a change to its shape affects
// both.
void write_encryption_key_pair_json(JsonOut& out, const EncryptionKeyPair& k) { write_key_pair_record(out, k); }
JsonResult<EncryptionKeyPair> read_encryption_key_pair_json(JsonIn& in) { return read_key_pair_record(in); }

// The default nodes are filled in as absent, while the tree and its hash are copied.
StoredTreeSync stored_tree_of(const TreeSync& tree) { return {tree.tree, std::nullopt, std::nullopt, tree.tree_hash}; }

// Keeps the tree and its hash and drops the default nodes, so a stored value that had them loses
// them once converted and encoded again. The parameter is taken by value so that a caller can move
// a large tree in.
TreeSync tree_sync_of(StoredTreeSync stored) { return {std::move(stored.tree), std::move(stored.tree_hash)}; }

Bytes write_tree_value(const StoredTreeSync& tree) {
  // The one definition of the layout, shared by both passes. An empty tree with an empty hash
  // gives 00 01, two zero counts, two absent defaults and a zero hash length: seven bytes.
  auto write = [&](BinOut& out) {
    // The zero byte marks the binary form and the next is the layout version; read_tree_value
    // checks both before decoding.
    out.byte(0x00);
    out.byte(0x01);
    write_sequence(out, tree.tree.leaf_nodes, [&](const TreeSyncLeafNode& l) { write_optional_leaf(out, l); });
    write_sequence(out, tree.tree.parent_nodes, [&](const TreeSyncParentNode& p) { write_optional_parent(out, p); });
    write_optional_leaf(out, tree.default_leaf);
    write_optional_parent(out, tree.default_parent);
    out.bytes(tree.tree_hash);
  };
  // Both passes see the same unchanged tree, so the reserved size is exact and the second pass
  // does not regrow the buffer.
  BinOut counter(true);
  write(counter);
  BinOut out(false);
  out.out.reserve(counter.count());
  write(out);
  // The explicit move is needed because out.out is a member of a local, not a local itself; a
  // plain return would copy the buffer.
  return std::move(out.out);
}

Bytes encode_tree(const TreeSync& tree) { return write_tree_value(stored_tree_of(tree)); }

StorageResult<StoredTreeSync> read_tree_value(ByteView value) {
  if (!value.empty() && value[0] == 0x00) {
    // A value that ends after the zero byte is reported as version 0 instead of being read past
    // its end. The bytes 00 02 give UnknownTreeLayout carrying 2.
    const std::uint8_t version = value.size() == 1 ? 0 : value[1];
    if (version != 0x01) return std::unexpected(MlsStorageError{MlsStorageError::Kind::UnknownTreeLayout, {}, version});
    BinIn in(value.subspan(2));
    StoredTreeSync t;
    // Blank positions stay in the vectors as empty optionals, so a node keeps its index in the
    // tree.
    GK_TRY(leaves, in.sequence<TreeSyncLeafNode>([&] { return in.optional<LeafNode>([&] { return read_leaf_node(in); }); }));
    GK_TRY(parents,
           in.sequence<TreeSyncParentNode>([&] { return in.optional<ParentNode>([&] { return read_parent_node(in); }); }));
    GK_TRY(default_leaf, in.optional<LeafNode>([&] { return read_leaf_node(in); }));
    GK_TRY(default_parent, in.optional<ParentNode>([&] { return read_parent_node(in); }));
    GK_TRY(hash, in.bytes());
    // Leftover input means the value is not what the writer produces, even though its parts
    // decoded. The error carries the number of extra bytes.
    if (in.remaining() > 0)
      return std::unexpected(MlsStorageError{MlsStorageError::Kind::TrailingTreeBytes, {}, in.remaining()});
    return StoredTreeSync{{std::move(leaves), std::move(parents)}, std::move(default_leaf), std::move(default_parent),
                          std::move(hash)};
  }
  // A JSON text never starts with a zero byte.
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  // An empty value ends up here too. The conversion gives JSON errors the same type as those of
  // the binary path.
  return as_storage_result(read_whole<StoredTreeSync>(text, read_tree_json));
}

void write_staged_commit_json(JsonOut& out, const StagedCommit& c) {
  out.begin_object().key("staged_proposal_queue");
  write_proposal_queue_json(out, c.staged_proposal_queue);
  // The state is an object with a single key that names the alternative, and that key must match
  // an entry of kStateVariants.
  out.key("state").begin_object();
  if (const auto* p = std::get_if<PublicStagedCommitState>(&c.state)) {
    out.key("PublicState").begin_object().key("staged_diff");
    write_public_diff(out, p->staged_diff);
    out.key("update_path_leaf_node");
    write_optional_json(out, p->update_path_leaf_node, write_leaf_node_json);
    out.end_object();
  } else {
    const auto& m = std::get<MemberStagedCommitState>(c.state);
    out.key("GroupMember").begin_object();
    out.key("group_epoch_secrets");
    write_group_epoch_secrets_json(out, m.group_epoch_secrets);
    out.key("message_secrets");
    write_message_secrets_json(out, m.message_secrets);
    out.key("staged_diff");
    write_public_diff(out, m.staged_diff);
    out.key("new_keypairs").begin_array();
    for (const auto& k : m.new_keypairs) write_key_pair_record(out, k);
    out.end_array();
    out.key("new_leaf_keypair_option");
    write_optional_json(out, m.new_leaf_keypair_option, write_key_pair_record);
    out.key("update_path_leaf_node");
    write_optional_json(out, m.update_path_leaf_node, write_leaf_node_json);
    out.end_object();
  }
  out.end_object().end_object();
}

JsonResult<StagedCommit> read_staged_commit_json(JsonIn& in) {
  ProposalQueue queue;
  // Empty until the "state" field has been read, since there is no alternative to assume
  // beforehand. The final dereference depends on a missing "state" having already failed in
  // read_record.
  std::optional<std::variant<PublicStagedCommitState, MemberStagedCommitState>> state;
  GK_CHECK(read_record(in, RecordShape{"StagedCommit", kStagedCommitFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(queue, read_proposal_queue_json(in));
    GK_CHECK(read_enum(in, kStateVariants, [&](std::size_t v) -> JsonResult<void> {
             if (v == 1) return assign_to(state, read_member_state(in));
             PublicStagedCommitState p;
             GK_CHECK(read_record(in, RecordShape{"PublicStagedCommitState", kPublicStateFields},
                                  [&](std::size_t f) -> JsonResult<void> {
                                    if (f == 0) return assign_to(p.staged_diff, read_public_diff(in));
                                    return assign_to(p.update_path_leaf_node,
                                                     read_optional_of<LeafNode>(in, read_leaf_node_json));
                                  }));
             // Assigned after the inner record has been read in full, so a failure part way leaves
             // `state` empty.
             state = std::move(p);
             return {};
           }));
    return {};
  }));
  return StagedCommit{std::move(queue), std::move(*state)};
}

// Returned as a Secret because a group member's state includes epoch secrets, message secrets and
// private keys.
JsonResult<Secret> write_staged_commit_text(const StagedCommit& c) {
  return write_whole_secret(c, write_staged_commit_json);
}

JsonResult<StagedCommit> read_staged_commit_text(std::string_view text) {
  return read_whole<StagedCommit>(text, read_staged_commit_json);
}

}  // namespace grovekit
