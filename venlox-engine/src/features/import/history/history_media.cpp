/*
 * Turns the attachments of one exported message into files ready to send, and into named reasons
 * for those that cannot be had. history_message_media takes them one at a time and runs obtain on
 * the blocking pool, which yields a local file in place, an archive entry copied out, or a
 * download. Copies and downloads land in the staging folder and their paths travel back with the
 * result, so the caller passes them to remove_staged_files once it is done with the message. The
 * running total accepted_bytes ties the attachments together: a file counts only after its real
 * size has been judged.
 */
#include "venlox/engine/import/history_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "venlox/api/ulid.hpp"
#include "venlox/engine/import/archive_entry.hpp"
#include "venlox/core/files.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/import/import_sources.hpp"
#include "venlox/import/slack_export.hpp"
#include "venlox/import/zip_archive.hpp"

namespace venlox::engine::import {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vi = venlox::import;

namespace {

// Lowers ASCII letters only, independent of the locale; other bytes pass through unchanged.
std::string media_name_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty TMPDIR counts as unset, otherwise the staging path would become relative to the working
// directory.
fs::path temporary_root() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
}

// Compares whole path components, not characters: /x/export2/a.png is not inside /x/export, though
// the text begins the same. Both paths must already be canonical, since ".." and links are not
// resolved here.
bool inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

// The file's canonical path when it lies inside one of the roots and is a regular file.
std::optional<fs::path> local_file_inside(const fs::path& path, const std::vector<fs::path>& roots) {
  std::error_code ec;
  // Links are resolved before the comparison, so a link in the export is judged by where it leads.
  // The resolved path is also the one returned, so that later steps open what was checked.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  for (const auto& root : roots) {
    // The weak form is used because a root need not exist, such as an extraction folder that was
    // not made. A root that cannot be resolved is passed over and the next one tried.
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (!ec && inside(real, real_root)) return real;
  }
  return std::nullopt;
}

// A staged file: created fresh (never an existing file, never through a link) in the
// staging folder, which is this user's own 0700 folder.
struct StagedFile {
  fs::path path;
  core::UniqueFd fd;
};
std::optional<StagedFile> create_staged_file(const fs::path& staging_dir, std::string_view source_id) {
  // The path is split two levels up: for /tmp/venlox-import/files the base is /tmp and the part
  // below it is venlox-import/files. The staging folder therefore needs at least two components of
  // its own.
  const fs::path base = staging_dir.parent_path().parent_path();
  const fs::path below = staging_dir.parent_path().filename() / staging_dir.filename();
  auto dir = core::open_private_dir_below(base, below);
  if (!dir) return std::nullopt;
  auto ulid = api::new_ulid();
  if (!ulid) return std::nullopt;
  // The source's id is text from the export and could hold slashes or be very long. Its digest
  // gives a fixed 64 hex characters, and the ULID after it keeps two stagings of the same
  // attachment apart.
  const crypto::Bytes digest = crypto::hash(crypto::HashAlg::Sha256,
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(source_id.data()), source_id.size()));
  std::string name;
  static constexpr std::string_view kHex = "0123456789abcdef";
  for (std::uint8_t b : digest) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  name += *ulid;
  // Opened relative to the folder's descriptor, so the file lands in the folder just opened even
  // if the path to it is changed meanwhile.
  const int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  return StagedFile{.path = staging_dir / name, .fd = core::UniqueFd(fd)};
}

bool write_chunk(int fd, std::string_view chunk) {
  return static_cast<bool>(
      core::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// What obtain found: the measured size, not the one the export declares, and a path that is either
// the export's own file or a staged copy.
struct Obtained {
  std::uint64_t size = 0;
  fs::path path;
};
using Step = std::variant<Obtained, MissingReason>;

// The entry copied into a staged file by the one archive reader. Its failures become the
// reasons the report names: an entry the archive does not hold (its staged file removed) and
// anything that could not be opened, read or written "not_in_export"; an entry that yields
// more than the reader's cap "too_large". A copied size past the file limit is judged later.
Step stage_archive_entry(const vi::ArchivedMedia& archived, const fs::path& staging_dir, std::string_view source_id,
                         std::vector<fs::path>& staged) {
  fs::path path;
  {
    // Only the path outlives this block: the descriptor is closed at its end, and the archive
    // reader then writes to the file by path.
    auto file = create_staged_file(staging_dir, source_id);
    if (!file) return MissingReason::not_in_export;
    path = std::move(file->path);
  }
  // Listed before the copy starts, so a copy that fails halfway is still known to the caller and
  // gets removed with the rest.
  staged.push_back(path);
  auto copied = extract_archive_entry(path, archived.archive, archived.entry);
  if (copied) return Obtained{.size = *copied, .path = path};
  if (vi::is_missing_entry(copied.error())) {
    remove_quietly(path);
    staged.pop_back();
    return MissingReason::not_in_export;
  }
  if (is_entry_over_cap(copied.error(), archived.entry)) return MissingReason::too_large;
  return MissingReason::not_in_export;
}

// The comparison is exact and the first match wins. The view points into the head, which must
// outlive it.
std::optional<std::string_view> header_of(const ImportHttpHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Accepts a tab and printable ASCII only; a redirect target holding a line break, another control
// character or a non-ASCII byte makes the download fail.
bool readable_location(std::string_view location) {
  return std::ranges::all_of(location, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Follows redirects by hand (each one checked against the hosts), then streams the file's
// body into a staged file, stopping as soon as it passes the limit.
Step download_link(const ImportHttpClient& client, std::string url, const vi::ExportAttachment& attachment,
                   const fs::path& staging_dir, std::vector<fs::path>& staged) {
  // Each round is one request with state of its own, so nothing of a redirect's answer carries
  // over to the next address.
  for (int redirects = 0;; ++redirects) {
    std::optional<ImportHttpHead> head;
    std::optional<StagedFile> file;
    std::optional<MissingReason> refused;
    std::uint64_t count = 0;
    bool write_failed = false;
    const auto on_head = [&](const ImportHttpHead& h) {
      head = h;
      // A redirect or an error status stops before a staged file exists; the code after the stream
      // tells the two apart by the saved head.
      if (h.status >= 300 && h.status <= 399) return StreamStep::stop;
      if (h.status < 200 || h.status > 299) return StreamStep::stop;
      const auto type = header_of(h, "content-type");
      // A web page in place of a file is usually a sign-in or error page, so it counts as a failed
      // link unless the attachment itself is named .html. The prefix test also matches "text/html;
      // charset=utf-8".
      if (type && media_name_lower(*type).starts_with("text/html") && !media_name_lower(attachment.file_name).ends_with(".html")) {
        refused = MissingReason::link_failed;
        return StreamStep::stop;
      }
      // A declared length over the limit saves the transfer, but the header may be absent or
      // wrong, so on_chunk counts the bytes as well.
      if (h.content_length && *h.content_length > kHistoryFileLimit) {
        refused = MissingReason::too_large;
        return StreamStep::stop;
      }
      file = create_staged_file(staging_dir, attachment.id);
      if (!file) {
        refused = MissingReason::link_failed;
        return StreamStep::stop;
      }
      staged.push_back(file->path);
      return StreamStep::go_on;
    };
    const auto on_chunk = [&](std::string_view chunk) {
      count += chunk.size();
      // Counted before the write, so the chunk that crosses the limit never reaches the disk.
      if (count > kHistoryFileLimit) {
        refused = MissingReason::too_large;
        return StreamStep::stop;
      }
      if (!write_chunk(file->fd.get(), chunk)) {
        write_failed = true;
        return StreamStep::stop;
      }
      return StreamStep::go_on;
    };
    auto streamed = import_http_stream(client, url, on_head, on_chunk);
    // Relies on this round's file being the last one in the list; pop_back would otherwise forget
    // a different file.
    auto drop_file = [&] {
      if (!file) return;
      remove_quietly(file->path);
      staged.pop_back();
    };
    // Looked at before the stream's own result, so a stop made on purpose keeps its reason, such
    // as too_large, instead of turning into link_failed.
    if (refused) {
      drop_file();
      return *refused;
    }
    if (!streamed || !head || write_failed) {
      drop_file();
      return MissingReason::link_failed;
    }
    if (head->status >= 300 && head->status <= 399) {
      // The count starts at zero, so exactly kHistoryRedirectLimit redirects are followed and one
      // more fails.
      if (redirects >= kHistoryRedirectLimit) return MissingReason::link_failed;
      const auto location = header_of(*head, "location");
      if (!location || !readable_location(*location)) return MissingReason::link_failed;
      // A relative location is resolved against the address of this round, not the first one, and
      // the result must pass the host check again before it is requested.
      auto next = resolve_import_location(url, std::string(*location));
      if (!next || !history_link_allowed(*next)) return MissingReason::link_failed;
      url = std::move(*next);
      continue;
    }
    if (head->status < 200 || head->status > 299 || !file) return MissingReason::link_failed;
    if (::fsync(file->fd.get()) != 0) {
      drop_file();
      return MissingReason::link_failed;
    }
    return Obtained{.size = count, .path = file->path};
  }
}

// The file limit is tested first, so an enormous declared size is refused before it enters the sum
// and cannot wrap it around.
bool over_limits(std::uint64_t size, std::uint64_t accepted) {
  return size > kHistoryFileLimit || accepted + size > kHistoryMessageLimit;
}

// Where the file is and how large, or why it cannot be had. Blocking.
Step obtain(const vi::ExportAttachment& attachment, const HistoryMediaSettings& settings, std::uint64_t accepted,
            std::vector<fs::path>& staged) {
  if (const auto* local = std::get_if<vi::LocalMedia>(&attachment.source)) {
    // Tested before the size, so a file the export lacks is reported as absent even when its
    // declared size is over the limit.
    if (!vi::is_existing_regular_file(local->path)) return MissingReason::not_in_export;
  }
  if (const auto* remote = std::get_if<vi::RemoteMedia>(&attachment.source)) {
    if (remote->url.empty() || !settings.fetch_links) return MissingReason::not_in_export;
  }
  // Judges the declared size, before any copying or downloading is done. The caller repeats the
  // test with the real size, since an export can declare too little.
  if (over_limits(attachment.size_bytes, accepted)) return MissingReason::too_large;
  if (const auto* local = std::get_if<vi::LocalMedia>(&attachment.source)) {
    // Only a file of the export itself: a link inside a hostile export must not bring any
    // other file of the user into the group.
    auto real = local_file_inside(local->path, settings.export_roots);
    if (!real) return MissingReason::not_in_export;
    std::error_code ec;
    const auto size = fs::file_size(*real, ec);
    if (ec) return MissingReason::not_in_export;
    // The path is not added to the staged list: this is the user's own export file, and anything
    // on that list gets deleted.
    return Obtained{.size = size, .path = *real};
  }
  if (const auto* archived = std::get_if<vi::ArchivedMedia>(&attachment.source)) {
    return stage_archive_entry(*archived, settings.staging_dir, attachment.id, staged);
  }
  const auto& remote = std::get<vi::RemoteMedia>(attachment.source);
  if (!history_link_allowed(remote.url)) return MissingReason::not_allowed_host;
  if (!settings.client) return MissingReason::link_failed;
  return download_link(*settings.client, remote.url, attachment, settings.staging_dir, staged);
}

}  // namespace

fs::path history_staging_dir() { return temporary_root() / "venlox-import" / "files"; }

// The folders local media may come from: the picked folder, or the folder holding a picked file.
// For a format that unpacks its archive, the extraction folder is added, because the media then
// lie there.
std::vector<fs::path> history_export_roots(const fs::path& picked, const vi::ParsedExport& source) {
  std::vector<fs::path> roots;
  std::error_code ec;
  roots.push_back(fs::is_directory(picked, ec) ? picked : picked.parent_path());
  if (vi::import_source_facts(source.format).traits.unpacks_archive && fs::is_regular_file(picked, ec))
    roots.push_back(vi::slack_extract_dir(picked));
  return roots;
}

bool history_link_allowed(std::string_view url) { return allowed_remote_media_url(true, url).has_value(); }

asio::awaitable<HistoryMedia> history_message_media(core::Runtime& runtime, const vi::ExportMessage& message,
                                                    const HistoryMediaSettings& settings) {
  HistoryMedia out;
  for (const auto& attachment : message.attachments) {
    auto missing = [&](MissingReason reason) {
      out.missing.push_back(MissingFile{.name = attachment.file_name,
                                        .size_bytes = attachment.size_bytes,
                                        .message_id = message.id,
                                        .reason = reason});
    };
    // The total is copied into the work, while the attachment and settings are referenced; both
    // outlive it because the coroutine waits for the result before moving on.
    auto work = core::on_blocking_pool(runtime.blocking_pool(), [&, accepted = out.accepted_bytes] {
      std::vector<fs::path> staged;
      Step step = obtain(attachment, settings, accepted, staged);
      return std::pair{std::move(step), std::move(staged)};
    });
    auto [step, staged] = co_await std::move(work);
    // Taken over before the outcome is looked at, so leftovers of a failed or refused file are
    // cleaned up too.
    out.staged.insert(out.staged.end(), staged.begin(), staged.end());
    if (const auto* reason = std::get_if<MissingReason>(&step)) {
      missing(*reason);
      continue;
    }
    const auto& got = std::get<Obtained>(step);
    // A refused file adds nothing to the total, so a smaller attachment after it can still fit.
    if (over_limits(got.size, out.accepted_bytes)) {
      missing(MissingReason::too_large);
      continue;
    }
    out.accepted_bytes += got.size;
    outbox::OutgoingAttachment a;
    a.path = got.path.string();
    a.filename = attachment.file_name;
    // Guessed from the exported name, because a staged path is only hex and a ULID with no
    // extension.
    a.content_type = guess_content_type(fs::path(attachment.file_name));
    out.attachments.push_back(std::move(a));
  }
  co_return out;
}

asio::awaitable<void> remove_staged_files(core::Runtime& runtime, std::vector<fs::path> staged) {
  if (staged.empty()) co_return;
  auto work = core::on_blocking_pool(runtime.blocking_pool(), [staged = std::move(staged)] {
    for (const auto& path : staged) remove_quietly(path);
    return 0;
  });
  co_await std::move(work);
}

}  // namespace venlox::engine::import
