/*
 * Filters diagnostic messages and writes them to standard error and, once a directory is open, to
 * a log file that is rotated by size. A message first passes through redact_text, and only its
 * result reaches either output. One process-wide sink holds the directory, the descriptor and the
 * byte count. Until open_diagnostics_log has succeeded, messages go to standard error alone. That
 * call also installs a terminate hook, which reports through the same filter and sink.
 */
#include "venlox/core/diag.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/text_rules.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/version.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {
namespace fs = std::filesystem;

namespace {

// The mutex guards dir, size and file. The size is counted here, so the rotation check needs no
// stat for each line. The once_flag does its own locking and is used outside the mutex.
struct LogSink {
  std::mutex lock;
  std::optional<fs::path> dir;
  std::uint64_t size = 0;
  UniqueFd file;
  std::once_flag terminate_hook_installed;
};

// The process's one diagnostics log, a deliberate process-wide registry: every account
// session of the process writes into the same file (lines name their session where it
// matters), every layer logs without being handed a context, and the terminate hook
// reaches it with no context at all. Constant-initialised, so it exists before any other
// static initialiser of the program could log.
constinit LogSink g_log_sink;

LogSink& sink() { return g_log_sink; }

// --- sanitiser rules ---------------------------------------------------------

std::string redact_home(std::string_view text) {
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h && text::is_valid_utf8(h)) {
    home = h;
  } else if (const char* u = std::getenv("USERPROFILE"); u && text::is_valid_utf8(u)) {
    home = u;
  }
  // A home of "/" would turn every slash of the text into a tilde, so values shorter than two
  // bytes are not replaced.
  if (!home || home->size() < 2) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(*home, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += '~';
    pos = hit + home->size();
  }
  out.append(text.substr(pos));
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_local_part_char(char c) {
  return is_ascii_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }

std::string redact_emails(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      out += text[i++];
      continue;
    }
    // The local part was already copied to out before its '@' was met, so it is measured backwards
    // in the input and then cut off the end of out.
    std::size_t local_start = i;
    while (local_start > 0 && is_local_part_char(text[local_start - 1])) --local_start;
    const std::size_t local_len = i - local_start;
    std::size_t domain_end = i + 1;
    while (domain_end < text.size() && is_domain_char(text[domain_end])) ++domain_end;
    std::string_view domain = text.substr(i + 1, domain_end - i - 1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    // A domain needs a dot inside it: "user@localhost" stays as it is. Trailing dots were dropped
    // above, so a full stop that ends a sentence is copied by the next turns of the loop.
    if (local_len > 0 && domain.find('.') != std::string_view::npos && out.size() >= local_len) {
      out.resize(out.size() - local_len);
      out += "***@";
      out += domain;
      i = i + 1 + domain.size();
    } else {
      out += '@';
      ++i;
    }
  }
  return out;
}

bool is_token_delimiter(char32_t c) {
  if (text::is_unicode_white_space(c)) return true;
  switch (c) {
    case U'=': case U',': case U';': case U'(': case U')': case U'<': case U'>':
    case U'{': case U'}': case U'"': case U'\'':
      return true;
    default:
      return false;
  }
}

// Tests whole tokens between delimiters and copies the delimiters unchanged. A colon is not a
// delimiter, so an address that contains colons reaches looks_like_ip in one piece.
std::string redact_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t token_start = 0;
  auto flush = [&](std::size_t end) {
    const std::string_view token = text.substr(token_start, end - token_start);
    if (!token.empty() && api::looks_like_ip(token)) {
      out += "[redacted]";
    } else {
      out += token;
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    const char32_t c = text::decode_utf8_at(text, i, len);
    if (is_token_delimiter(c)) {
      flush(i);
      out.append(text.substr(i, len));
      token_start = i + len;
    }
    i += len;
  }
  // The last token has no delimiter behind it to flush it.
  flush(text.size());
  return out;
}

// Besides letters and digits these are the signs of both base64 alphabets, so an encoded value
// stays one word; the padding sign '=' ends it.
bool is_word_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '/' || c == '_'; }

std::string redact_long_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string word;
  for (char c : text) {
    if (is_word_char(c)) {
      word += c;
    } else {
      // The word is never cleared here: the loop relies on redact_long_token to append it, or what
      // replaces it, to out and to leave it empty.
      api::redact_long_token(word, out);
      out += c;
    }
  }
  api::redact_long_token(word, out);
  return out;
}

// --- file sink ---------------------------------------------------------------

void append_locked(LogSink& s, std::string_view sanitized) {
  // The caller holds the sink's mutex and has checked that dir is set, since rotation dereferences
  // it.
  std::string line = log_timestamp_now();
  line += ' ';
  line += sanitized;
  line += '\n';
  // The line to come is counted too, so rotation happens before the write that would pass the
  // limit; reaching it exactly is allowed. The rename replaces an older "venlox.log.1", so two
  // files at most are kept.
  if (s.size + line.size() > kLogRotationLimit) {
    const fs::path current = *s.dir / "venlox.log";
    const fs::path previous = *s.dir / "venlox.log.1";
    (void)::rename(current.c_str(), previous.c_str());
    // If no new file can be opened, the old descriptor and the size stay as they are, and the next
    // line tries again.
    if (auto fresh = open_private_append(current)) {
      s.file = std::move(*fresh);
      s.size = 0;
    }
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
  if (s.file && write_all(s.file.get(), {data, line.size()})) s.size += line.size();
}

void report_terminate() {
  std::string description = "[panic] terminate called";
  if (auto eptr = std::current_exception()) {
    try {
      std::rethrow_exception(eptr);
    } catch (const std::exception& e) {
      description += ":\n";
      description += e.what();
    } catch (...) {
      description += ": unknown exception";
    }
  }
  const std::string sanitized = redact_text(description);
  auto& s = sink();
  // Never wait: the terminating thread may itself hold the lock.
  if (s.lock.try_lock()) {
    if (s.dir) append_locked(s, sanitized);
    s.lock.unlock();
  }
}

std::terminate_handler g_previous_terminate = nullptr;

// The report comes first because the previous handler normally does not return. The abort covers
// one that does, and the case of none.
void terminate_hook() {
  report_terminate();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// The home path goes first: its slashes and letters are word characters, so the long-word step
// would otherwise get it as part of a longer run before it could be matched.
std::string redact_text(std::string_view text) {
  return redact_long_words(redact_addresses(redact_emails(redact_home(text))));
}

std::string log_timestamp_now() {
  return api::format_log_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Redaction and the write to standard error happen before the lock is taken, so a slow terminal
// does not hold up other threads' file writes. Lines of several threads can therefore stand in a
// different order in the two outputs.
void diag_log(std::string_view message) {
  const std::string sanitized = redact_text(message);
  // A closed or broken standard error must not stop the program.
  std::string err_line = sanitized + '\n';
  (void)!::write(STDERR_FILENO, err_line.data(), err_line.size());
  auto& s = sink();
  std::lock_guard lock(s.lock);
  if (s.dir) append_locked(s, sanitized);
}

std::expected<void, std::error_code> open_diagnostics_log(const fs::path& dir) {
  if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
  auto file = open_private_append(dir / "venlox.log");
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  // The file may hold lines of an earlier run, so counting starts at its present size, or at 0 if
  // that cannot be read.
  const std::uint64_t size = ::fstat(file->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  {
    // File, directory and size change together under the lock. The block ends before the first
    // message is logged, because diag_log takes the same non-recursive mutex.
    auto& s = sink();
    std::lock_guard lock(s.lock);
    s.file = std::move(*file);
    s.dir = dir;
    s.size = size;
  }
  // Once only, even if the log is opened again: a second installation would save terminate_hook as
  // its own predecessor, and it would then call itself without end.
  std::call_once(sink().terminate_hook_installed, [] { g_previous_terminate = std::set_terminate(terminate_hook); });
  diag_logf("[diag] log opened \u2014 core {} on {}/{}", core_version(), build_os(), build_arch());
  return {};
}

std::optional<fs::path> diagnostics_log_dir() {
  auto& s = sink();
  std::lock_guard lock(s.lock);
  return s.dir;
}

}  // namespace venlox::core
