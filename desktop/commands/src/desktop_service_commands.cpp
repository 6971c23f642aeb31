// The commands that reach the desktop itself: the clipboard and the file pickers. Each
// hands its work to the host (or to the X11 reader) and waits for the answer without
// holding a runtime thread.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/desktop/clipboard_x11.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/desktop/pathscope.hpp"
#include "venlox/commands/dialog_options.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::commands::shell {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Carries a single result from another thread to a waiting coroutine, hence the concurrent
// channel. The optional lets the sender report that there is no value.
template <class T>
using OneShot = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

// Runs `job` on the blocking pool and waits at most `limit` for it. A job that outlives
// its limit runs on to its end; its result is dropped. A job that throws counts as none.
// Callers build `job` as a named local: g++ 12 destroys a closure with captures built
// inside a co_await expression twice (scripts/check_co_await_temporaries.py finds them).
template <class T>
asio::awaitable<std::optional<T>> blocking_job_within(Shell& shell, std::chrono::seconds limit,
                                                      std::function<std::optional<T>()> job) {
  auto executor = co_await asio::this_coro::executor;
  // The job shares ownership of the channel, so a job that ends after the limit still sends into a
  // live object. Capacity 1 lets try_send store the result even when nobody is receiving yet.
  auto result = std::make_shared<OneShot<T>>(executor, 1);
  asio::post(shell.blocking_pool(), [result, job = std::move(job)] {
    std::optional<T> value;
    // The job has to reach try_send even after an exception; otherwise the waiter would sit out
    // the full limit for a result that never comes.
    try {
      value = job();
    } catch (...) {
      value.reset();
    }
    result->try_send(boost::system::error_code(), std::move(value));
  });
  asio::steady_timer timer(executor, limit);
  // The first of the two to finish wins and the other is cancelled. Index 0 is the received
  // result, index 1 the timer. A job without a value and a timeout both end as nullopt, so callers
  // cannot tell them apart.
  auto racing = result->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable);
  auto racing_joined = core::await_join(std::move(racing));
  auto first = co_await std::move(racing_joined);
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

// Shows a dialog through the host and waits for the user, with no time limit.
asio::awaitable<std::vector<fs::path>> chosen_in_dialog(Shell& shell, const FileDialogRequest& request) {
  auto executor = co_await asio::this_coro::executor;
  // The callback owns a share of the channel and can answer from another thread. `request` is only
  // a reference, so the caller has to keep it alive across the await, as both pickers do with a
  // local.
  auto answer = std::make_shared<OneShot<std::vector<fs::path>>>(executor, 1);
  shell.host().show_file_dialog(request, [answer](std::vector<fs::path> paths) {
    answer->try_send(boost::system::error_code(), std::move(paths));
  });
  auto paths = co_await answer->async_receive(asio::use_awaitable);
  co_return paths.value_or(std::vector<fs::path>{});
}

// Encodes raw RGBA pixels as PNG. An empty vector stands for every kind of failure: no pixels, too
// many pixels, a short buffer or an encoder error.
std::vector<std::uint8_t> encode_png(const ClipboardImage& image) {
  constexpr std::uint64_t kMaxPixels = 67'108'864;
  // The product is computed in 64 bits: 70000 by 70000 is 4,900,000,000 and would wrap in 32. An
  // image of 8192 by 8192 is exactly at the limit and passes. With a height of at least 1 the
  // width is bounded too, so width * 4 stays at or below 268,435,456 and fits an int.
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (image.width == 0 || image.height == 0 || pixels > kMaxPixels) return {};
  // gdk-pixbuf gets a bare pointer without a length, so a short buffer would be read past its end.
  // An image of 100 by 50 needs 20,000 bytes.
  if (image.rgba.size() < pixels * 4) return {};
  // The pixbuf borrows the pixels and has no destroy function, so `image` must outlive it.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return {};
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, "compression", "1", nullptr);
  g_object_unref(pixbuf);
  std::vector<std::uint8_t> png;
  // The PNG is copied before the GLib buffer is freed. After a failed save the buffer is still
  // null, which g_free accepts.
  if (saved) png.assign(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return png;
}

// Blocks the calling thread, so it belongs on the blocking pool. A failed probe or a clipboard
// without a URI list gives an empty list, and both sources pass the same file filter at the end.
std::vector<fs::path> read_files_blocking(ShellHost& host) {
  std::vector<fs::path> listed;
  if (desktop::use_x11_clipboard()) {
    auto probe = desktop::x11_probe_clipboard(3, true);
    if (!probe || !probe->uri_list) return {};
    const auto& bytes = *probe->uri_list;
    listed = desktop::parse_x11_uri_list(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else {
    listed = host.clipboard_read_file_list().value_or(std::vector<fs::path>{});
  }
  return desktop::keep_regular_files(listed);
}

std::vector<std::uint8_t> read_image_blocking(ShellHost& host) {
  // Under X11 the probe is only a gate: without a PNG on offer the host is not asked at all. The
  // pixels come from the host in either case.
  if (desktop::use_x11_clipboard()) {
    auto probe = desktop::x11_probe_clipboard(6, false);
    if (!probe || !probe->offers_png) return {};
  }
  auto image = host.clipboard_read_image();
  return image ? encode_png(*image) : std::vector<std::uint8_t>{};
}

// Linux paths are plain bytes and need not be UTF-8, while JSON text must be. A path with invalid
// bytes is altered here, so its text may no longer name the same file.
ordered_json path_texts(const std::vector<fs::path>& paths) {
  ordered_json out = ordered_json::array();
  for (const auto& p : paths) out.push_back(text::utf8_lossy(p.native()));
  return out;
}

// The dialog readers take an api::JsonValue, so the options are written out and parsed again. Both
// dereferences depend on the earlier check: pass only options that came through argument decoding.
FileDialogRequest options_of(const ordered_json& options, bool save) {
  // The record was checked while the arguments were decoded.
  auto doc = api::parse_json(options.dump());
  const api::JsonValue root(*doc, 0);
  return *(save ? read_save_dialog_options(root) : read_open_dialog_options(root));
}

}  // namespace

asio::awaitable<Reply> read_clipboard_text(args::read_clipboard_text context) {
  ShellHost& host = context.shell().host();
  // The closure refers to the host, and after a timeout the job can outlive this coroutine, so the
  // host has to outlive the work on the blocking pool.
  std::function<std::optional<std::string>()> read = [&host] {
    return desktop::use_x11_clipboard() ? desktop::x11_read_text() : host.clipboard_read_text();
  };
  auto read_call = blocking_job_within<std::string>(context.shell(), std::chrono::seconds(5), std::move(read));
  auto text = co_await std::move(read_call);
  co_return api::text_or_null(text);
}

asio::awaitable<Reply> read_clipboard_files(args::read_clipboard_files context) {
  ShellHost& host = context.shell().host();
  std::function<std::optional<std::vector<fs::path>>()> read = [&host] { return read_files_blocking(host); };
  auto read_call = blocking_job_within<std::vector<fs::path>>(context.shell(), std::chrono::seconds(3), std::move(read));
  auto files = co_await std::move(read_call);
  const auto paths = files.value_or(std::vector<fs::path>{});
  // Access is granted before the reply leaves, so the paths are already usable when the caller
  // receives them. Without a registered PathScope only the host's own permission is set.
  if (auto scope = context.shell().managed().get<desktop::PathScope>()) scope->grant_paths(paths);
  for (const auto& p : paths) host.allow_file_access(p, false);
  co_return path_texts(paths);
}

asio::awaitable<Reply> read_clipboard_image(args::read_clipboard_image context) {
  ShellHost& host = context.shell().host();
  std::function<std::optional<std::vector<std::uint8_t>>()> read = [&host] { return read_image_blocking(host); };
  auto read_call = blocking_job_within<std::vector<std::uint8_t>>(context.shell(), std::chrono::seconds(6), std::move(read));
  auto png = co_await std::move(read_call);
  // An empty byte array answers for no image, a timeout and a failed encoding alike.
  co_return ordered_json::binary(png.value_or(std::vector<std::uint8_t>{}));
}

asio::awaitable<Reply> write_clipboard_text(args::write_clipboard_text context) {
  ShellHost& host = context.shell().host();
  // The closure owns the text because a job that overruns its limit may still need it after the
  // context is gone.
  std::string text = context.text();
  std::function<std::optional<bool>()> write = [&host, text = std::move(text)] { return host.clipboard_write_text(text); };
  auto write_call = blocking_job_within<bool>(context.shell(), std::chrono::seconds(2), std::move(write));
  auto written = co_await std::move(write_call);
  // False also covers the timeout, in which case the write may still complete later.
  co_return ordered_json(written.value_or(false));
}

asio::awaitable<Reply> app_handles_paste(args::app_handles_paste) {
  // The same test chooses the X11 reader in the commands above, so this answer and their behaviour
  // agree.
  co_return ordered_json(desktop::use_x11_clipboard());
}

asio::awaitable<Reply> pick_save_path(args::pick_save_path context) {
  const FileDialogRequest request = options_of(context.options(), true);
  const auto chosen = co_await chosen_in_dialog(context.shell(), request);
  // A cancelled dialog answers null. Only the first path counts, since a save has one target.
  if (chosen.empty() || chosen.front().empty()) co_return ordered_json(nullptr);
  const fs::path& path = chosen.front();
  if (auto scope = context.shell().managed().get<desktop::PathScope>()) {
    scope->grant_file(path);
    // The folder is granted along with the file: for /tmp/out/a.zip that means the file and
    // /tmp/out. A bare file name has no parent path, so that grant is skipped.
    if (!path.parent_path().empty()) scope->grant_dir(path.parent_path());
  }
  context.shell().host().allow_file_access(path, false);
  co_return ordered_json(text::utf8_lossy(path.native()));
}

asio::awaitable<Reply> pick_open_paths(args::pick_open_paths context) {
  const FileDialogRequest request = options_of(context.options(), false);
  const bool folders = request.kind == FileDialogRequest::Kind::OpenFolders;
  const auto chosen = co_await chosen_in_dialog(context.shell(), request);
  auto scope = context.shell().managed().get<desktop::PathScope>();
  std::vector<fs::path> kept;
  for (const auto& path : chosen) {
    if (path.empty()) continue;
    // The requested dialog kind, not the path on disk, decides between a folder grant and a file
    // grant, and the same flag goes to the host. Empty paths get no grant and are left out of the
    // reply.
    if (scope) folders ? scope->grant_dir(path) : scope->grant_file(path);
    context.shell().host().allow_file_access(path, folders);
    kept.push_back(path);
  }
  co_return path_texts(kept);
}

}  // namespace venlox::commands::shell
