/*
 * Encodes, decodes and checks extension lists and the capabilities that go with them. On the way
 * in, read_extensions tests every entry against its carrier, checks the payload of known types,
 * and then rejects duplicates. On the way out, the make_ functions encode a typed payload into an
 * Extension and write_extensions puts the list on the wire. The lookup functions decode a payload
 * again on demand, since an Extension holds only its type and raw bytes. The functions share no
 * state, but each writer and its reader must agree on field order.
 */
#include "grovekit/extensions.hpp"

#include <algorithm>

#include "grovekit/tree_node.hpp"

namespace grovekit {

namespace {

// Works for any type with a 16-bit code member, so versions, extension, proposal and credential
// types share one encoding. read_codes is its inverse.
template <class T>
void write_codes(Writer& w, const std::vector<T>& codes) {
  write_vector(w, codes, [](Writer& w, const T& c) { w.u16(c.code); });
}

template <class T>
CodecResult<std::vector<T>> read_codes(Reader& r) {
  return read_vector<T>(r, [](Reader& r) -> CodecResult<T> {
    GK_TRY(code, r.u16());
    return T{code};
  });
}

// Ciphersuites are held as bare integers without a code member, so they cannot go through
// read_codes.
CodecResult<std::vector<std::uint16_t>> read_u16s(Reader& r) {
  return read_vector<std::uint16_t>(r, [](Reader& r) { return r.u16(); });
}

void write_required_capabilities(Writer& w, const RequiredCapabilitiesExtension& rc) {
  write_codes(w, rc.extension_types);
  write_codes(w, rc.proposal_types);
  write_codes(w, rc.credential_types);
}

// Must read in the order write_required_capabilities writes. All three lists look the same on the
// wire, so swapping two reads would still decode but would file the codes under the wrong heading.
CodecResult<RequiredCapabilitiesExtension> read_required_capabilities(Reader& r) {
  GK_TRY(ext, read_codes<ExtensionType>(r));
  GK_TRY(prop, read_codes<ProposalType>(r));
  GK_TRY(cred, read_codes<CredentialType>(r));
  return RequiredCapabilitiesExtension{std::move(ext), std::move(prop), std::move(cred)};
}

// Each sender is a signature key followed by a credential, the order
// make_external_senders_extension writes.
CodecResult<std::vector<ExternalSender>> read_external_senders(Reader& r) {
  return read_vector<ExternalSender>(r, [](Reader& r) -> CodecResult<ExternalSender> {
    GK_TRY(key, r.vl_bytes());
    GK_TRY(cred, read_credential(r));
    return ExternalSender{std::move(key), std::move(cred)};
  });
}

// The data of a known type must hold exactly its structure.
CodecResult<void> check_extension_data(const Extension& e) {
  // Runs a reader over the whole payload, drops the decoded value and keeps only the error, so one
  // helper serves readers with different result types.
  auto exact = [&](auto read) -> CodecResult<void> {
    auto v = decode_exact_with(e.extension_data, read);
    if (!v) return std::unexpected(v.error());
    return {};
  };
  switch (e.extension_type.code) {
    case ExtensionType::kApplicationId:
    case ExtensionType::kExternalPub:
      return exact([](Reader& r) { return r.vl_bytes(); });
    case ExtensionType::kRatchetTree:
      return exact([](Reader& r) { return read_node_vector(r); });
    case ExtensionType::kRequiredCapabilities:
      return exact([](Reader& r) { return read_required_capabilities(r); });
    case ExtensionType::kExternalSenders:
      return exact([](Reader& r) { return read_external_senders(r); });
    // This type is a bare marker, so even one byte of payload counts as trailing data.
    case ExtensionType::kLastResort:
      if (!e.extension_data.empty()) return std::unexpected(CodecError::of(CodecError::Kind::TrailingData));
      return {};
    // An unknown type passes with its payload unexamined, and the entry stays in the list with its
    // raw bytes.
    default:
      return {};
  }
}

// Of the six types named here, a leaf node may carry only kApplicationId, a GroupInfo only
// kRatchetTree and kExternalPub, and a group context only kRequiredCapabilities and
// kExternalSenders. Types not named are accepted everywhere, so a new restricted type has to be
// added to each carrier that must refuse it.
bool refused_in(ExtensionCarrier carrier, std::uint16_t type) {
  using E = ExtensionType;
  switch (carrier) {
    case ExtensionCarrier::LeafNode:
      return type == E::kRatchetTree || type == E::kRequiredCapabilities || type == E::kExternalPub ||
             type == E::kExternalSenders || type == E::kLastResort;
    case ExtensionCarrier::GroupInfo:
      return type == E::kApplicationId || type == E::kRequiredCapabilities || type == E::kExternalSenders ||
             type == E::kLastResort;
    case ExtensionCarrier::GroupContext:
      return type == E::kApplicationId || type == E::kRatchetTree || type == E::kExternalPub ||
             type == E::kLastResort;
    // Nothing is refused by type for this carrier; payload and duplicate checks in read_extensions
    // still apply.
    case ExtensionCarrier::KeyPackage:
      return false;
  }
  return false;
}

std::string_view carrier_phrase(ExtensionCarrier carrier) {
  switch (carrier) {
    case ExtensionCarrier::LeafNode: return "leaf nodes.";
    case ExtensionCarrier::GroupInfo: return "the group info.";
    case ExtensionCarrier::GroupContext: return "the group context.";
    case ExtensionCarrier::KeyPackage: break;
  }
  return "key packages.";
}

// write_data produces only the payload. The type code and the framing around the payload are added
// later by write_extensions.
template <class F>
Extension make_extension(std::uint16_t type, F&& write_data) {
  return {{type}, encode_with(write_data).value_or(Bytes{})};
}

}  // namespace

void write_capabilities(Writer& w, const Capabilities& c) {
  write_codes(w, c.versions);
  write_vector(w, c.ciphersuites, [](Writer& w, std::uint16_t s) { w.u16(s); });
  write_codes(w, c.extensions);
  write_codes(w, c.proposals);
  write_codes(w, c.credentials);
}

// The order of the five lists is the wire order and also the member order used in the return, so a
// change here needs the same change in write_capabilities.
CodecResult<Capabilities> read_capabilities(Reader& r) {
  Capabilities c;
  GK_TRY(versions, read_codes<ProtocolVersion>(r));
  GK_TRY(suites, read_u16s(r));
  GK_TRY(exts, read_codes<ExtensionType>(r));
  GK_TRY(props, read_codes<ProposalType>(r));
  GK_TRY(creds, read_codes<CredentialType>(r));
  return Capabilities{std::move(versions), std::move(suites), std::move(exts), std::move(props), std::move(creds)};
}

// The two empty lists are extensions and proposals. An empty extension list does not rule out
// default types, because first_unsupported_extension skips those. The suites are encoded in the
// order given, so rearranging them changes the bytes.
Capabilities default_capabilities() {
  return Capabilities{
      {kMls10},
      {0x0001, 0x0002, 0x0003, 0x004D, 0x0042, 0x0906, 0x004E, 0x004F, 0x0050, 0x0052, 0x0051, 0x0907, 0xF042},
      {},
      {},
      {CredentialType{CredentialType::kBasic}},
  };
}

Extension make_application_id_extension(ByteView key_id) {
  return make_extension(ExtensionType::kApplicationId, [&](Writer& w) { w.vl_bytes(key_id); });
}
Extension make_external_pub_extension(ByteView external_pub) {
  return make_extension(ExtensionType::kExternalPub, [&](Writer& w) { w.vl_bytes(external_pub); });
}
Extension make_required_capabilities_extension(const RequiredCapabilitiesExtension& rc) {
  return make_extension(ExtensionType::kRequiredCapabilities, [&](Writer& w) { write_required_capabilities(w, rc); });
}
Extension make_external_senders_extension(const std::vector<ExternalSender>& senders) {
  return make_extension(ExtensionType::kExternalSenders, [&](Writer& w) {
    write_vector(w, senders, [](Writer& w, const ExternalSender& s) {
      w.vl_bytes(s.signature_key);
      write_credential(w, s.credential);
    });
  });
}
// Data stays empty because check_extension_data rejects anything else for this type.
Extension make_last_resort_extension() { return {{ExtensionType::kLastResort}, {}}; }

// Writes the list as it stands, without looking for duplicates or types the carrier refuses. A
// caller that breaks those rules produces bytes that read_extensions will reject.
void write_extensions(Writer& w, const Extensions& list) {
  write_vector(w, list, [](Writer& w, const Extension& e) {
    w.u16(e.extension_type.code);
    w.vl_bytes(e.extension_data);
  });
}

CodecResult<Extensions> read_extensions(Reader& r, ExtensionCarrier carrier) {
  GK_TRY(list, read_vector<Extension>(r, [carrier](Reader& r) -> CodecResult<Extension> {
    GK_TRY(type, r.u16());
    GK_TRY(data, r.vl_bytes());
    // Comes before the payload check, so a refused type is reported as not allowed even if its
    // data is malformed too.
    if (refused_in(carrier, type))
      return std::unexpected(CodecError::decoding("The provided extension list contains an extension of type " +
                                                  extension_type_name({type}) + " that is not allowed in " +
                                                  std::string(carrier_phrase(carrier))));
    Extension e{{type}, std::move(data)};
    GK_CHECK(check_extension_data(e));
    return e;
  }));
  // Compares each entry with those before it, unknown types included. For types A, B, A the match
  // is found at i = 2, j = 0. The work grows with the square of the list length.
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (list[i].extension_type == list[j].extension_type)
        return std::unexpected(CodecError::decoding("Found duplicate extensions"));
  return list;
}

// The pointer refers into the list and is valid only while the list lives and is not modified.
// Null means the type is absent.
const Extension* find_extension(const Extensions& list, std::uint16_t type) {
  for (const auto& e : list)
    if (e.extension_type.code == type) return &e;
  return nullptr;
}

// An absent extension and one that fails to decode both give nullopt. For a list that came from
// read_extensions only absence is left, since the same reader has already accepted the payload.
std::optional<RequiredCapabilitiesExtension> required_capabilities(const Extensions& list) {
  const Extension* e = find_extension(list, ExtensionType::kRequiredCapabilities);
  if (!e) return std::nullopt;
  auto v = decode_exact_with(e->extension_data, [](Reader& r) { return read_required_capabilities(r); });
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<Bytes> external_pub(const Extensions& list) {
  const Extension* e = find_extension(list, ExtensionType::kExternalPub);
  if (!e) return std::nullopt;
  auto v = decode_exact_with(e->extension_data, [](Reader& r) { return r.vl_bytes(); });
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::vector<ExternalSender>> external_senders(const Extensions& list) {
  const Extension* e = find_extension(list, ExtensionType::kExternalSenders);
  if (!e) return std::nullopt;
  auto v = decode_exact_with(e->extension_data, [](Reader& r) { return read_external_senders(r); });
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Returns the first entry that is neither a default type nor in supported, as a pointer into list.
// Null means nothing is unsupported, which includes an empty list.
const Extension* first_unsupported_extension(const Extensions& list, const std::vector<ExtensionType>& supported) {
  for (const auto& e : list) {
    if (e.extension_type.is_default()) continue;
    if (std::find(supported.begin(), supported.end(), e.extension_type) == supported.end()) return &e;
  }
  return nullptr;
}

// Checks type and uniqueness but not payloads. The first offending entry decides the error: two
// kRatchetTree entries followed by kLastResort report Duplicate, because the second entry is
// reached before the third.
std::expected<Extensions, ExtensionListError> group_info_extensions(Extensions list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto type = list[i].extension_type;
    if (refused_in(ExtensionCarrier::GroupInfo, type.code))
      return std::unexpected(ExtensionListError::not_valid(ExtensionListError::ExtensionTypeNotValidInGroupInfo, type));
    for (std::size_t j = 0; j < i; ++j)
      if (list[j].extension_type == type) return std::unexpected(ExtensionListError::of(ExtensionListError::Duplicate));
  }
  return list;
}

// Does not check for duplicates. The arguments must be different objects, since insert cannot take
// its range from the vector it grows, and pointers from find_extension into the target may dangle
// afterwards.
void append_extensions(Extensions& to, const Extensions& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace grovekit
