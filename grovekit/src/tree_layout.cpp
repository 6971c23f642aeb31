/*
 * Turns a ratchet tree into a compact binary value and back. encode_tree puts a zero byte and the
 * layout version in front of leaves, parent nodes, two empty default markers and the tree hash,
 * and decode_tree consumes the same sequence. The body carries no field names, so the write and
 * read helpers are mirrored pairs that must agree on order, tag numbers and integer widths. Read
 * helpers report malformed input as nullopt, which LT_TRY passes upwards until decode_tree turns
 * it into a TreeLayoutError. Known extensions are parsed when written and their raw data is built
 * again when read.
 */
#include "grovekit/tree_layout.hpp"

namespace grovekit {

namespace {

// Appends to a single growing buffer and has no failure path; callers take the result straight
// from out.
class LayoutWriter {
 public:
  Bytes out;
  // Writes seven bits per byte, lowest group first, with the high bit set while more bytes follow.
  // For example 300 becomes 0xAC 0x02. The do-while makes zero still take one byte, 0x00.
  void uint(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      out.push_back(v ? (b | 0x80) : b);
    } while (v);
  }
  // The length goes first, so an empty string is the single byte 0x00.
  void bytes(ByteView b) {
    uint(b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  // Tags are written raw but read back with uint(8). The two agree only while tag values stay
  // below 128, where the high bit is clear and the byte is its own variable-length form.
  void tag(std::uint8_t t) { out.push_back(t); }
};

// Reads forward over a view it does not own, so the input must outlive the reader; the byte
// strings it returns are copies. A failed read may already have moved the position, so decoding is
// abandoned rather than resumed.
class LayoutReader {
 public:
  explicit LayoutReader(ByteView in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }
  std::optional<std::uint64_t> uint(unsigned max_bits) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < max_bits + 7; shift += 7) {
      if (pos_ >= in_.size()) return std::nullopt;
      const std::uint8_t b = in_[pos_++];
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) {
        // Rejects values wider than the caller allows. With max_bits 16, the bytes 0x80 0x80 0x04
        // give 65536, and shifting that right by 16 leaves 1, so the read fails. The 64-bit case
        // skips the test because shifting a 64-bit value by 64 is undefined.
        if (max_bits < 64 && (v >> max_bits) != 0) return std::nullopt;
        return v;
      }
    }
    return std::nullopt;
  }
  std::optional<Bytes> bytes() {
    auto n = uint(64);
    // Comparing with the remaining size before any addition keeps a huge length from overflowing
    // the position or running past the input.
    if (!n || *n > remaining()) return std::nullopt;
    Bytes b(in_.begin() + pos_, in_.begin() + pos_ + *n);
    pos_ += *n;
    return b;
  }
  // A count of elements, each taking at least one byte.
  std::optional<std::size_t> count() {
    // A count above the remaining bytes can't be met, so it is refused here, before read_seq
    // reserves memory for that many elements.
    auto n = uint(64);
    if (!n || *n > remaining()) return std::nullopt;
    return static_cast<std::size_t>(*n);
  }

 private:
  ByteView in_;
  // Stays at or below in_.size(), which is what keeps the subtraction in remaining() from
  // wrapping.
  std::size_t pos_ = 0;
};

// Declares name in the current scope as the optional itself, so callers use *name. It expands to
// two statements and so can't be the unbraced body of an if. Inside a lambda it returns from the
// lambda, which therefore needs an explicit optional return type.
#define LT_TRY(name, expr)    \
  auto name = (expr);         \
  if (!name) return std::nullopt

void write_protocol_version(LayoutWriter& w, ProtocolVersion v) {
  if (v.is_mls10()) return w.tag(0);
  w.tag(1);
  w.uint(v.code);
}
void write_credential_type(LayoutWriter& w, CredentialType t) {
  if (t.code == CredentialType::kBasic) return w.tag(0);
  if (t.code == CredentialType::kX509) return w.tag(1);
  // GREASE and other unlisted codes get different tags, but both are followed by the code itself,
  // so the reader can treat tags 2 and 3 alike.
  w.tag(is_grease(t.code) ? 2 : 3);
  w.uint(t.code);
}
void write_extension_type(LayoutWriter& w, ExtensionType t) {
  // The position in this table is the tag, so code 10 is written as the single byte 5.
  // read_extension_type has the same table; reordering either one changes the meaning of stored
  // trees.
  static constexpr std::uint16_t known[] = {1, 2, 3, 4, 5, 10};
  for (std::uint8_t i = 0; i < 6; ++i)
    if (t.code == known[i]) return w.tag(i);
  w.tag(is_grease(t.code) ? 6 : 7);
  w.uint(t.code);
}
void write_proposal_type(LayoutWriter& w, ProposalType t) {
  // The position is again the tag: code 10 becomes tag 7, while code 8 is not listed and becomes
  // tag 9 followed by the byte 8. Keep it equal to the table in read_proposal_type.
  static constexpr std::uint16_t known[] = {1, 2, 3, 4, 5, 6, 7, 10};
  for (std::uint8_t i = 0; i < 8; ++i)
    if (t.code == known[i]) return w.tag(i);
  w.tag(is_grease(t.code) ? 8 : 9);
  w.uint(t.code);
}
template <class T, class F>
void write_seq(LayoutWriter& w, const std::vector<T>& items, F&& one) {
  w.uint(items.size());
  for (const auto& i : items) one(w, i);
}
void write_credential(LayoutWriter& w, const Credential& c) {
  write_credential_type(w, c.credential_type);
  w.bytes(c.serialized_credential_content);
}
// Declared ahead because the calls are circular: a leaf holds extensions, and a ratchet tree
// extension holds leaves.
void write_leaf(LayoutWriter& w, const LeafNode& leaf);
void write_parent(LayoutWriter& w, const ParentNode& p) {
  w.bytes(p.encryption_key);
  w.bytes(p.parent_hash);
  write_seq(w, p.unmerged_leaves, [](LayoutWriter& w, LeafNodeIndex l) { w.uint(l); });
}

// A known extension's data is kept raw in memory; its layout form is its decoded structure.
void write_extension(LayoutWriter& w, const Extension& e) {
  const auto code = e.extension_type.code;
  Reader r(e.extension_data);
  // These tags are separate from those of write_extension_type: here 6 covers every extension
  // without its own case, GREASE included.
  switch (code) {
    case ExtensionType::kApplicationId: {
      w.tag(0);
      auto id = r.vl_bytes();
      // Writing can't fail, so an id that does not parse is stored as an empty one.
      w.bytes(id ? *id : Bytes{});
      return;
    }
    case ExtensionType::kRatchetTree: {
      w.tag(1);
      auto nodes = read_node_vector(r);
      const NodeVector none;
      write_seq(w, nodes ? *nodes : none, [](LayoutWriter& w, const std::optional<Node>& n) {
        if (!n) return w.tag(0);
        w.tag(1);
        if (const auto* leaf = std::get_if<LeafNode>(&*n)) {
          w.tag(0);
          write_leaf(w, *leaf);
        } else {
          w.tag(1);
          write_parent(w, std::get<ParentNode>(*n));
        }
      });
      return;
    }
    case ExtensionType::kRequiredCapabilities: {
      w.tag(2);
      // The lookup works on an extension list, so the single extension is wrapped in one. No
      // result gives three empty lists, which still write their three zero counts.
      auto rc = required_capabilities(Extensions{e}).value_or(RequiredCapabilitiesExtension{});
      write_seq(w, rc.extension_types, write_extension_type);
      write_seq(w, rc.proposal_types, write_proposal_type);
      write_seq(w, rc.credential_types, write_credential_type);
      return;
    }
    case ExtensionType::kExternalPub: {
      w.tag(3);
      auto key = r.vl_bytes();
      w.bytes(key ? *key : Bytes{});
      return;
    }
    case ExtensionType::kExternalSenders: {
      w.tag(4);
      auto senders = external_senders(Extensions{e}).value_or(std::vector<ExternalSender>{});
      write_seq(w, senders, [](LayoutWriter& w, const ExternalSender& s) {
        w.bytes(s.signature_key);
        write_credential(w, s.credential);
      });
      return;
    }
    case ExtensionType::kLastResort:
      // The tag stands for the whole extension; the reader builds it anew without any data.
      w.tag(5);
      return;
    default:
      w.tag(6);
      // The raw bytes are kept as they are, after the numeric code that the reader needs to
      // restore the type.
      w.uint(code);
      w.bytes(e.extension_data);
  }
}

void write_leaf(LayoutWriter& w, const LeafNode& leaf) {
  const auto& p = leaf.payload;
  w.bytes(p.encryption_key);
  w.bytes(p.signature_key);
  write_credential(w, p.credential);
  write_seq(w, p.capabilities.versions, write_protocol_version);
  write_seq(w, p.capabilities.ciphersuites, [](LayoutWriter& w, std::uint16_t s) { w.uint(s); });
  write_seq(w, p.capabilities.extensions, write_extension_type);
  write_seq(w, p.capabilities.proposals, write_proposal_type);
  write_seq(w, p.capabilities.credentials, write_credential_type);
  // Each case must write a tag, since the extension count follows directly and would otherwise be
  // read as the source tag.
  switch (p.leaf_node_source.type) {
    case LeafNodeSourceType::KeyPackage:
      w.tag(0);
      w.uint(p.leaf_node_source.lifetime.not_before);
      w.uint(p.leaf_node_source.lifetime.not_after);
      break;
    case LeafNodeSourceType::Update:
      w.tag(1);
      break;
    case LeafNodeSourceType::Commit:
      w.tag(2);
      w.bytes(p.leaf_node_source.parent_hash);
      break;
  }
  write_seq(w, p.extensions, write_extension);
  w.bytes(leaf.signature);
}

// T has to be named by the caller because it can't be deduced from the element reader. One bad
// element discards the whole sequence.
template <class T, class F>
std::optional<std::vector<T>> read_seq(LayoutReader& r, F&& one) {
  LT_TRY(n, r.count());
  std::vector<T> out;
  out.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    LT_TRY(v, one(r));
    out.push_back(std::move(*v));
  }
  return out;
}

// Limits codes and ciphersuites to 16 bits, so the narrowing cast loses nothing; 65536 or more is
// refused.
std::optional<std::uint16_t> coded(LayoutReader& r) {
  auto v = r.uint(16);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<ProtocolVersion> read_protocol_version(LayoutReader& r) {
  LT_TRY(t, r.uint(8));
  if (*t == 0) return kMls10;
  if (*t != 1) return std::nullopt;
  LT_TRY(c, coded(r));
  return ProtocolVersion{*c};
}
std::optional<CredentialType> read_credential_type(LayoutReader& r) {
  LT_TRY(t, r.uint(8));
  if (*t == 0) return CredentialType{CredentialType::kBasic};
  if (*t == 1) return CredentialType{CredentialType::kX509};
  if (*t > 3) return std::nullopt;
  LT_TRY(c, coded(r));
  return CredentialType{*c};
}
std::optional<ExtensionType> read_extension_type(LayoutReader& r) {
  static constexpr std::uint16_t known[] = {1, 2, 3, 4, 5, 10};
  LT_TRY(t, r.uint(8));
  if (*t < 6) return ExtensionType{known[*t]};
  if (*t > 7) return std::nullopt;
  LT_TRY(c, coded(r));
  return ExtensionType{*c};
}
std::optional<ProposalType> read_proposal_type(LayoutReader& r) {
  static constexpr std::uint16_t known[] = {1, 2, 3, 4, 5, 6, 7, 10};
  LT_TRY(t, r.uint(8));
  if (*t < 8) return ProposalType{known[*t]};
  if (*t > 9) return std::nullopt;
  LT_TRY(c, coded(r));
  return ProposalType{*c};
}
std::optional<Credential> read_credential(LayoutReader& r) {
  LT_TRY(t, read_credential_type(r));
  LT_TRY(b, r.bytes());
  return Credential{*t, std::move(*b)};
}
std::optional<LeafNode> read_leaf(LayoutReader& r);
std::optional<ParentNode> read_parent(LayoutReader& r) {
  LT_TRY(key, r.bytes());
  LT_TRY(ph, r.bytes());
  // Leaf indexes are limited to 32 bits when read.
  LT_TRY(unmerged, read_seq<LeafNodeIndex>(r, [](LayoutReader& r) -> std::optional<LeafNodeIndex> {
    auto v = r.uint(32);
    if (!v) return std::nullopt;
    return static_cast<LeafNodeIndex>(*v);
  }));
  return ParentNode{std::move(*key), std::move(*ph), std::move(*unmerged)};
}

template <class F>
Bytes wire(F&& write) {
  Bytes out;
  Writer w(out);
  write(w);
  return out;
}

// Builds raw extension data again from the decoded structure. In MLS a leaf's signature covers its
// extensions, so the rebuilt bytes must equal the original encoding for that signature to keep
// verifying.
std::optional<Extension> read_extension(LayoutReader& r) {
  LT_TRY(t, r.uint(8));
  switch (*t) {
    case 0: {
      LT_TRY(id, r.bytes());
      return make_application_id_extension(*id);
    }
    case 1: {
      LT_TRY(nodes, read_seq<std::optional<Node>>(r, [](LayoutReader& r) -> std::optional<std::optional<Node>> {
        LT_TRY(present, r.uint(8));
        if (*present == 0) return std::optional<Node>{};
        LT_TRY(kind, r.uint(8));
        if (*kind == 0) {
          LT_TRY(leaf, read_leaf(r));
          return std::optional<Node>(Node(std::move(*leaf)));
        }
        LT_TRY(parent, read_parent(r));
        return std::optional<Node>(Node(std::move(*parent)));
      }));
      // The nodes were stored in this layout's form, so they are serialized again into the node
      // vector encoding that the extension data holds in memory.
      return Extension{ExtensionType{ExtensionType::kRatchetTree}, wire([&](Writer& w) { write_node_vector(w, *nodes); })};
    }
    case 2: {
      LT_TRY(e, read_seq<ExtensionType>(r, read_extension_type));
      LT_TRY(p, read_seq<ProposalType>(r, read_proposal_type));
      LT_TRY(c, read_seq<CredentialType>(r, read_credential_type));
      return make_required_capabilities_extension({std::move(*e), std::move(*p), std::move(*c)});
    }
    case 3: {
      LT_TRY(key, r.bytes());
      return make_external_pub_extension(*key);
    }
    case 4: {
      LT_TRY(senders, read_seq<ExternalSender>(r, [](LayoutReader& r) -> std::optional<ExternalSender> {
        LT_TRY(key, r.bytes());
        LT_TRY(cred, read_credential(r));
        return ExternalSender{std::move(*key), std::move(*cred)};
      }));
      return make_external_senders_extension(*senders);
    }
    case 5:
      return make_last_resort_extension();
    case 6: {
      LT_TRY(code, coded(r));
      LT_TRY(data, r.bytes());
      return Extension{ExtensionType{*code}, std::move(*data)};
    }
    // An extension entry has no overall length, so an unknown tag can't be skipped and ends the
    // decoding.
    default:
      return std::nullopt;
  }
}

std::optional<LeafNode> read_leaf(LayoutReader& r) {
  LeafNode leaf;
  auto& p = leaf.payload;
  // The reads follow the order of write_leaf exactly; moving one would make every later field
  // start at the wrong byte.
  LT_TRY(enc, r.bytes());
  LT_TRY(sig_key, r.bytes());
  LT_TRY(cred, read_credential(r));
  LT_TRY(versions, read_seq<ProtocolVersion>(r, read_protocol_version));
  LT_TRY(suites, read_seq<std::uint16_t>(r, coded));
  LT_TRY(exts, read_seq<ExtensionType>(r, read_extension_type));
  LT_TRY(props, read_seq<ProposalType>(r, read_proposal_type));
  LT_TRY(creds, read_seq<CredentialType>(r, read_credential_type));
  p.encryption_key = std::move(*enc);
  p.signature_key = std::move(*sig_key);
  p.credential = std::move(*cred);
  p.capabilities = Capabilities{std::move(*versions), std::move(*suites), std::move(*exts), std::move(*props), std::move(*creds)};
  // The tag decides what follows: two 64-bit lifetime bounds for 0, nothing for 1, a parent hash
  // for 2.
  LT_TRY(source, r.uint(8));
  if (*source == 0) {
    LT_TRY(nb, r.uint(64));
    LT_TRY(na, r.uint(64));
    p.leaf_node_source = LeafNodeSource::key_package(Lifetime{*nb, *na});
  } else if (*source == 1) {
    p.leaf_node_source = LeafNodeSource::update();
  } else if (*source == 2) {
    LT_TRY(ph, r.bytes());
    p.leaf_node_source = LeafNodeSource::commit(std::move(*ph));
  } else {
    return std::nullopt;
  }
  LT_TRY(leaf_exts, read_seq<Extension>(r, read_extension));
  p.extensions = std::move(*leaf_exts);
  LT_TRY(signature, r.bytes());
  leaf.signature = std::move(*signature);
  return leaf;
}

template <class T, class F>
void write_optional(LayoutWriter& w, const std::optional<T>& v, F&& one) {
  if (!v) return w.tag(0);
  w.tag(1);
  one(w, *v);
}

// The outer optional tells whether reading worked, the inner one whether a value is there. A blank
// node is thus a successful read of an empty value, while a nullopt result means malformed input.
template <class T, class F>
std::optional<std::optional<T>> read_optional(LayoutReader& r, F&& one) {
  LT_TRY(present, r.uint(8));
  if (*present == 0) return std::optional<T>{};
  if (*present != 1) return std::nullopt;
  LT_TRY(v, one(r));
  return std::optional<T>(std::move(*v));
}

}  // namespace

Bytes encode_tree(const TreeSync& tree) {
  LayoutWriter body;
  write_seq(body, tree.tree.leaf_nodes, [](LayoutWriter& w, const TreeSyncLeafNode& n) { write_optional(w, n, write_leaf); });
  write_seq(body, tree.tree.parent_nodes,
            [](LayoutWriter& w, const TreeSyncParentNode& n) { write_optional(w, n, write_parent); });
  // These two bytes hold the places that decode_tree reads between the parent nodes and the hash,
  // so they can't be left out.
  body.tag(0);  // default leaf: none
  body.tag(0);  // default parent: none
  body.bytes(tree.tree_hash);
  // An empty tree with an empty hash takes seven bytes: these two, two zero counts, two default
  // markers and a zero hash length.
  Bytes out{0x00, kTreeLayoutVersion};
  out.insert(out.end(), body.out.begin(), body.out.end());
  return out;
}

std::expected<TreeSync, TreeLayoutError> decode_tree(ByteView stored) {
  using K = TreeLayoutError::Kind;
  // The size test comes first so that stored[1] is not read out of bounds; input shorter than two
  // bytes is reported as layout 0.
  if (stored.size() < 2 || stored[1] != kTreeLayoutVersion)
    return std::unexpected(TreeLayoutError{K::UnknownLayout, stored.size() < 2 ? 0u : stored[1]});
  LayoutReader r(stored.subspan(2));
  const auto broken = std::unexpected(TreeLayoutError{K::BinaryEncoding, 0});
  auto leaves = read_seq<TreeSyncLeafNode>(r, [](LayoutReader& r) { return read_optional<LeafNode>(r, read_leaf); });
  if (!leaves) return broken;
  auto parents = read_seq<TreeSyncParentNode>(r, [](LayoutReader& r) { return read_optional<ParentNode>(r, read_parent); });
  if (!parents) return broken;
  // The defaults are never set by this library; they are read and dropped.
  if (!read_optional<LeafNode>(r, read_leaf) || !read_optional<ParentNode>(r, read_parent)) return broken;
  auto hash = r.bytes();
  if (!hash) return broken;
  // Checked after the hash, the last field, so whatever remains does not belong to the tree. The
  // error carries the number of leftover bytes.
  if (r.remaining() > 0) return std::unexpected(TreeLayoutError{K::TrailingBytes, r.remaining()});
  return TreeSync{ABinaryTree{std::move(*leaves), std::move(*parents)}, std::move(*hash)};
}

}  // namespace grovekit
