#pragma once
// Reading an attachment back: the key its scope stands for, a presigned GET of the sealed
// object with a size cap, and the readers that refuse any object that does not match the
// names and digests of its reference. Nothing is cached or logged here; callers decide what
// to keep.
#include <cstdint>
#include <memory>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/attachments/key_scope.hpp"

namespace venlox::engine::attachments {

namespace asio = boost::asio;

// The largest sealed object read into memory: 512 MiB.
inline constexpr std::uint64_t kAttachmentDownloadCap = 536'870'912;

struct ResolvedAttachmentKey {
  crypto::SecretBytes key;  // 32 bytes
  // The conversation's group id came from the remembered ids rather than being learned
  // during this call; only then is a failed opening worth a second try.
  bool from_cache = false;
};

// The ring key of a conversation scope (the remembered group id first, unless
// `bypass_cache`; a failure under a remembered id learns it afresh once) or the vault files
// key of the active user. A content scope has no ring key.
asio::awaitable<core::CoreResult<ResolvedAttachmentKey>> resolve_attachment_key(std::shared_ptr<core::AppState> state,
                                                                                AttachmentKeyScope scope,
                                                                                bool bypass_cache);

// The verified plaintext of one attachment. The digest and the hash are checked before any
// request; a content scope fetches "media/<hash>.enc" whatever `object_key` says. A reader
// refusal under a remembered group id is retried once with the id learned afresh; every
// other failure is returned at once.
asio::awaitable<core::CoreResult<crypto::SecretBytes>> fetch_and_open_media(std::shared_ptr<core::AppState> state,
                                                                           std::string object_key, std::string hash,
                                                                           std::string sha256,
                                                                           AttachmentKeyScope scope);

}  // namespace venlox::engine::attachments
