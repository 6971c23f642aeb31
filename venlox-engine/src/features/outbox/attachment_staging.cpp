#include "venlox/engine/outbox/attachment_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <limits>

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/attachments/image_meta.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/engine/media/image_resize.hpp"
#include "engine_common.hpp"

namespace venlox::engine::outbox {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kOneSource = "an attachment needs exactly one of path or stagedId";

CoreError one_source_error() { return CoreError::message(std::string(kOneSource)); }

CoreError no_staged_error(std::string_view staged_id) {
  return CoreError::message(
      fmt::format("no staged attachment {}: it was already sent, discarded, or the session ended", staged_id));
}

bool has_one_source(const OutgoingAttachment& a) { return a.path.has_value() != a.staged_id.has_value(); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A file descriptor closed when dropped.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Fills `buffer` with as many reads as it takes until it is full or a read returns no bytes.
std::expected<std::size_t, std::error_code> fill_chunk(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// The optional fields of the object form; null is absent.
std::expected<std::optional<std::string>, std::string> optional_text(const ordered_json* v, std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(fmt::format("`{}` must be a string or null", key));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const ordered_json* v, std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::uint32_t>{};
  if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 0xFFFFFFFFLL)
    return std::unexpected(fmt::format("`{}` must be an unsigned 32-bit integer or null", key));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
}

}  // namespace

std::expected<OutgoingAttachment, std::string> read_outgoing_attachment(const ordered_json& value) {
  static constexpr std::array<const char*, 9> kKeys = {"path",   "stagedId", "filename",  "contentType", "blurhash",
                                                       "width",  "height",   "sensitive", "poster"};
  std::array<const ordered_json*, 9> at{};
  if (value.is_array()) {
    if (value.size() > kKeys.size()) return std::unexpected(std::string("an attachment has at most nine values"));
    for (std::size_t i = 0; i < value.size(); ++i) at[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto it = value.find(kKeys[i]); it != value.end()) at[i] = &*it;
  } else {
    return std::unexpected(std::string("an attachment must be an object"));
  }
  OutgoingAttachment out;
  for (std::size_t i : {2u, 3u}) {
    if (!at[i]) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    if (!at[i]->is_string()) return std::unexpected(fmt::format("`{}` must be a string", kKeys[i]));
  }
  out.filename = at[2]->get<std::string>();
  out.content_type = at[3]->get<std::string>();
  auto path = optional_text(at[0], kKeys[0]);
  auto staged = optional_text(at[1], kKeys[1]);
  auto blurhash = optional_text(at[4], kKeys[4]);
  auto width = optional_u32(at[5], kKeys[5]);
  auto height = optional_u32(at[6], kKeys[6]);
  auto poster = optional_text(at[8], kKeys[8]);
  for (const auto* r : {&path, &staged, &blurhash, &poster})
    if (!*r) return std::unexpected(r->error());
  if (!width) return std::unexpected(width.error());
  if (!height) return std::unexpected(height.error());
  if (at[7] && !at[7]->is_null()) {
    if (!at[7]->is_boolean()) return std::unexpected(std::string("`sensitive` must be true or false"));
    out.sensitive = at[7]->get<bool>();
  }
  out.path = std::move(*path);
  out.staged_id = std::move(*staged);
  out.blurhash = std::move(*blurhash);
  out.width = *width;
  out.height = *height;
  out.poster = std::move(*poster);
  return out;
}

CoreError attachment_read_error(std::string_view path, const std::error_code& error) {
  return CoreError::message(fmt::format("read attachment {}: {}", path, core::io_error_text(error)));
}

CoreError attachment_too_large_error(std::uint64_t size) {
  return CoreError::message(fmt::format("attachment is {} bytes; the limit is {} bytes", size, kAttachmentLimit));
}

asio::awaitable<CoreResult<std::vector<OutboxAttachmentMeta>>> prepare_attachments(
    std::shared_ptr<core::AppState> state, std::vector<OutgoingAttachment> attachments, StagingHooks hooks) {
  std::vector<OutboxAttachmentMeta> metas;
  std::uint64_t total = 0;
  for (const auto& a : attachments) {
    if (!has_one_source(a)) co_return std::unexpected(one_source_error());
    std::uint64_t size = 0;
    if (a.path) {
      const std::string path = *a.path;
      auto stat_call = core::on_blocking_pool(
          state->runtime().blocking_pool(), [path]() -> std::expected<std::uint64_t, std::error_code> {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
            return static_cast<std::uint64_t>(st.st_size);
          });
      auto length = co_await std::move(stat_call);
      if (!length) co_return std::unexpected(attachment_read_error(path, length.error()));
      size = *length;
    } else {
      auto bytes = core::find_staged_attachment(state->process().staged(), *a.staged_id);
      if (!bytes) co_return std::unexpected(no_staged_error(*a.staged_id));
      size = bytes->size();
    }
    if (size > kAttachmentLimit) co_return std::unexpected(attachment_too_large_error(size));
    total = saturating_add(total, size);
    if (total > kAttachmentsTotalLimit)
      co_return std::unexpected(
          CoreError::message(fmt::format("the attachments add up to more than {} bytes", kAttachmentsTotalLimit)));
    OutboxAttachmentMeta meta{.filename = a.filename,
                              .content_type = a.content_type,
                              .blurhash = a.blurhash,
                              .poster = std::nullopt,
                              .width = a.width,
                              .height = a.height,
                              .size = size,
                              .sensitive = a.sensitive};
    if (a.content_type.starts_with("video/") && a.poster) {
      auto poster_call = media::make_video_poster_on_pool(state->runtime().blocking_pool(), *a.poster, hooks.make_poster);
      auto made = co_await std::move(poster_call);
      if (!made) {
        core::diag_logf("[video_poster] poster task failed: {}", made.error());
      } else if (!*made) {
        core::diag_logf("[video_poster] no poster ({}): {}", a.content_type, made->error());
      } else {
        meta.blurhash = (*made)->blurhash;
        meta.width = (*made)->width;
        meta.height = (*made)->height;
        meta.poster = (*made)->jpeg_base64;
      }
    }
    metas.push_back(std::move(meta));
  }
  std::uint64_t poster_total = 0;
  for (auto& meta : metas) {
    if (!meta.poster) continue;
    if (poster_total + meta.poster->size() <= kPosterTextsLimit)
      poster_total += meta.poster->size();
    else
      meta.poster.reset();
  }
  co_return metas;
}

namespace {

// Copies one picked file into its row in one transaction on the blocking pool, the database
// held for that row alone: the file is read in pieces into the row's blob and the row lands
// whole at the commit, or not at all.
asio::awaitable<CoreResult<void>> store_file(std::shared_ptr<core::AppState> state, const std::string& message_id,
                                             std::int64_t position, const std::string& path,
                                             OutboxAttachmentMeta meta, const StagingHooks& hooks) {
  auto& pool = state->runtime().blocking_pool();
  auto open_call = core::on_blocking_pool(pool, [path]() -> std::expected<int, std::error_code> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  });
  auto opened = co_await std::move(open_call);
  if (!opened) co_return std::unexpected(attachment_read_error(path, opened.error()));
  auto file = std::make_shared<FileHandle>(*opened);
  auto size_call = core::on_blocking_pool(pool, [file]() -> std::expected<std::uint64_t, std::error_code> {
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  });
  auto size = co_await std::move(size_call);
  if (!size) co_return std::unexpected(attachment_read_error(path, size.error()));
  if (*size > kAttachmentLimit) co_return std::unexpected(attachment_too_large_error(*size));
  meta.size = *size;

  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto copy = [&conn = *slot.connection, file, &path, &message_id, position, &meta, &hooks]() -> CoreResult<void> {
    std::uint64_t read_so_far = 0;
    const std::uint64_t expected = meta.size;
    AttachmentPieceReader read = [&](std::span<std::uint8_t> into) -> CoreResult<std::size_t> {
      auto got = fill_chunk(file->get(), into);
      if (!got) return std::unexpected(attachment_read_error(path, got.error()));
      if (read_so_far + *got > expected)
        return std::unexpected(CoreError::message(fmt::format("attachment {} grew while it was read", path)));
      read_so_far += *got;
      if (*got == 0 && read_so_far != expected)
        return std::unexpected(CoreError::message(fmt::format("attachment {} shrank while it was read", path)));
      return *got;
    };
    std::vector<std::uint8_t> buffer(kAttachmentChunk);
    std::function<void()> after_placeholder;
    if (hooks.before_copy) after_placeholder = [&] { hooks.before_copy(static_cast<std::size_t>(position)); };
    auto stored = store_outbox_attachment_file(conn, message_id, position, meta, read, buffer, after_placeholder);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  };
  auto copy_call = core::on_blocking_pool(pool, std::move(copy));
  co_return co_await std::move(copy_call);
}

asio::awaitable<CoreResult<void>> store_each(std::shared_ptr<core::AppState> state, const std::string& message_id,
                                             const std::vector<OutgoingAttachment>& attachments,
                                             const std::vector<OutboxAttachmentMeta>& metas,
                                             const StagingHooks& hooks) {
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& a = attachments[i];
    if (!has_one_source(a)) co_return std::unexpected(one_source_error());
    OutboxAttachmentMeta meta = i < metas.size() ? metas[i] : OutboxAttachmentMeta{};
    const auto position = static_cast<std::int64_t>(i);
    if (a.staged_id) {
      auto bytes = core::find_staged_attachment(state->process().staged(), *a.staged_id);
      if (!bytes) co_return std::unexpected(no_staged_error(*a.staged_id));
      auto& slot = *state->db();
      auto turn = co_await slot.mutex.lock();
      if (!slot.connection) co_return std::unexpected(not_signed_in());
      if (auto r = insert_outbox_attachment(*slot.connection, message_id, position, meta, *bytes); !r)
        co_return std::unexpected(std::move(r.error()));
      continue;
    }
    auto file_call = store_file(state, message_id, position, *a.path, std::move(meta), hooks);
    if (auto r = co_await std::move(file_call); !r) co_return r;
  }
  co_return CoreResult<void>{};
}

}  // namespace

asio::awaitable<CoreResult<void>> store_attachments(std::shared_ptr<core::AppState> state, std::string message_id,
                                                    std::vector<OutgoingAttachment> attachments,
                                                    std::vector<OutboxAttachmentMeta> metas, StagingHooks hooks) {
  auto each_call = store_each(state, message_id, attachments, metas, hooks);
  auto stored = co_await std::move(each_call);
  if (stored) co_return stored;
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (slot.connection) {
    if (auto r = delete_outbox_attachments(*slot.connection, message_id); !r)
      core::diag_logf("[outbox] could not remove the staged files of {}: {}", message_id, r.error().display());
  }
  co_return stored;
}

}  // namespace venlox::engine::outbox
