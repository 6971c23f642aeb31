// The manifest's rules, checked in their fixed order, and the grants-within-manifest test.
#include "venlox/app_manifest/validation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>

#include "venlox/text/utf8.hpp"

namespace venlox::app_manifest {
namespace {

// Decides whether a manifest may be accepted and whether a set of admin grants stays inside it.
// parse_manifest reads the document and then runs the checks in a fixed order, stopping at the
// first problem, so a given document always yields the same error. check_grants_within_manifest
// instead gathers every excess into one message. Both report through ManifestError, whose text()
// builds the wording and quotes values from the document with written_quoted.
constexpr std::size_t kMaxCommands = 25;
constexpr std::size_t kMaxCommandName = 32;
// This limit and kMaxArgHint count Unicode characters. The name limit counts bytes, which comes to
// the same because names are restricted to ASCII.
constexpr std::size_t kMaxDescription = 100;
constexpr std::size_t kMaxArgHint = 60;
constexpr std::uint64_t kShortestEvery = 60;
// In seconds, seven days: 7 * 24 * 3600 = 604800.
constexpr std::uint64_t kLongestEvery = 604800;

// Builds an error with only the parts its kind needs. In text(), reason is printed for egress
// errors alone.
ManifestError error(ManifestError::Kind kind, std::string detail = {}, std::string reason = {}) {
  return ManifestError{kind, std::move(detail), std::move(reason)};
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// Unicode scalar values of text the reader has checked to be UTF-8: every byte that does not
// continue a sequence starts one.
std::size_t character_count(std::string_view text) {
  // Continuation bytes have the top bits 10. In "é", bytes C3 A9, the second gives A9 & C0 = 80
  // and is skipped, so the count is 1.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text without Unicode white space at either end. The reader has checked it to be UTF-8,
// so the end is walked backwards instead of decoding the whole text.
std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  // Each decode sets length to the size of the character it read, and the forward loop advances by
  // it.
  std::size_t length = 1;
  while (begin < text.size() && text::is_unicode_white_space(text::decode_utf8_at(text, begin, length))) begin += length;
  std::size_t end = text.size();
  // If the text is all white space, begin has already reached the end, this loop does not run and
  // the result is empty.
  while (end > begin) {
    // Finds the first byte of the last character by stepping back over continuation bytes. For "a"
    // followed by U+3000, bytes 61 E3 80 80, start goes from 3 to 1, the space is dropped, and the
    // next round stops at "a".
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!text::is_unicode_white_space(text::decode_utf8_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trimmed(text).empty(); }

// Ruling out a leading '-' leaves a lowercase letter or a digit as first character. "my-app" and
// "2do" pass; "-app" and "My" do not.
bool valid_app_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  return std::ranges::all_of(name, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// Why a host may not be listed, by the first failing test; none when it may.
std::optional<std::string_view> egress_refusal(std::string_view host) {
  constexpr std::string_view kLiteral = "ports and IP literals are not allowed";
  // Comes first so that front() below has a character to look at.
  if (host.empty() || host.size() > 253) return "a host name is 1 to 253 characters";
  if (host.find('/') != std::string_view::npos) return "give the bare host name, without scheme or path";
  if (host.find('*') != std::string_view::npos) return "wildcards are not allowed; list each host exactly";
  // A colon means a port, as in "example.com:443", or an IPv6 address.
  if (host.find(':') != std::string_view::npos) return kLiteral;
  if (host.front() == '[') return kLiteral;
  // Gives capitals their own message; the label test further down accepts letters of either case
  // and would not catch them.
  if (std::ranges::any_of(host, [](char c) { return c >= 'A' && c <= 'Z'; })) return "host names are lowercase";
  if (host.find('.') == std::string_view::npos) return "a host name has at least two labels";
  std::string_view last;
  // Walks the labels from left to right and leaves at the one with no dot after it. "a..b" and
  // "a.b." both produce an empty label and are refused.
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // The empty test guards the front() and back() calls that follow it.
    const bool ok = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
                    std::ranges::all_of(label, [](char c) { return is_letter(c) || is_digit(c) || c == '-'; });
    if (!ok) return "not a valid DNS host name";
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (std::ranges::all_of(last, is_digit)) return kLiteral;
  return std::nullopt;
}

// Returns the text of the first problem, or none. Commands are checked in their listed order, so
// the earliest faulty one is reported.
std::optional<std::string> command_problem(const Manifest& manifest) {
  const bool has_commands_trigger = manifest.triggers.contains(TriggerKind::commands);
  // none_of is true for an empty list, so this also refuses the trigger when no commands are
  // declared at all.
  if (has_commands_trigger && std::ranges::none_of(manifest.commands, [](const CommandSpec& c) { return !c.request; }))
    return "the `commands` trigger needs at least one command that is not a `request`";
  if (manifest.commands.size() > kMaxCommands) return fmt::format("at most {} commands", kMaxCommands);
  for (std::size_t i = 0; i < manifest.commands.size(); ++i) {
    const CommandSpec& command = manifest.commands[i];
    const std::string_view name = command.name;
    const bool name_ok = !name.empty() && name.size() <= kMaxCommandName && is_lower(name.front()) &&
                         std::ranges::all_of(name, [](char c) { return is_lower(c) || is_digit(c) || c == '-' || c == '_'; });
    if (!name_ok)
      return fmt::format("name {} is not valid: lowercase letters, digits, '-' and '_', 1 to {} characters, starting "
                         "with a letter",
                         written_quoted(name), kMaxCommandName);
    // Compares with the earlier commands only, at most 25 * 24 / 2 = 300 comparisons given the
    // limit above. An ordinary command and a `request` command may not share a name either.
    for (std::size_t j = 0; j < i; ++j) {
      if (manifest.commands[j].name == name) return fmt::format("/{} is declared twice", name);
    }
    // The length is measured without surrounding white space, but the newline is looked for in the
    // untrimmed text, so a description that merely ends in a line break is refused.
    const std::string_view description = trimmed(command.description);
    if (description.empty() || character_count(description) > kMaxDescription ||
        command.description.find('\n') != std::string::npos)
      return fmt::format("/{}: `description` is one line of 1 to {} characters", name, kMaxDescription);
    // The hint is trimmed only to see whether it is blank. Its length counts the spaces at the
    // ends, so 60 characters and a trailing space make 61 and fail.
    if (command.arg_hint && (is_blank(*command.arg_hint) || character_count(*command.arg_hint) > kMaxArgHint ||
                             command.arg_hint->find('\n') != std::string::npos))
      return fmt::format("/{}: `arg_hint` is one line of 1 to {} characters (leave it out for no arguments)", name,
                         kMaxArgHint);
    // Each command needs the trigger of its own kind, so a manifest that mixes both kinds must
    // list both triggers.
    const TriggerKind needed = command.request ? TriggerKind::requests : TriggerKind::commands;
    if (!manifest.triggers.contains(needed))
      return fmt::format("/{} needs `{}` in `triggers`{}", name, kind_name(needed),
                         command.request ? " (it is a `request` command)" : "");
  }
  return std::nullopt;
}

// The trigger and the entries must appear together. After the first two tests either both are
// there or neither is, and in the second case the loop has nothing to do.
std::optional<std::string> schedule_problem(const Manifest& manifest) {
  if (manifest.triggers.contains(TriggerKind::schedule) && manifest.schedules.empty())
    return "the `schedule` trigger needs at least one entry in `schedules`";
  if (!manifest.triggers.contains(TriggerKind::schedule) && !manifest.schedules.empty())
    return "`schedules` needs the `schedule` trigger in `triggers`";
  for (std::size_t i = 0; i < manifest.schedules.size(); ++i) {
    const ScheduleSpec& schedule = manifest.schedules[i];
    const std::string quoted = written_quoted(schedule.name);
    const bool name_ok = !schedule.name.empty() && schedule.name.size() <= 32 &&
                         std::ranges::all_of(schedule.name, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
    if (!name_ok) return fmt::format("name {}: lowercase letters, digits and '-', 1 to 32 characters", quoted);
    for (std::size_t j = 0; j < i; ++j) {
      if (manifest.schedules[j].name == schedule.name) return fmt::format("name {} appears twice", quoted);
    }
    // Both ends are allowed, so 60 and 604800 pass.
    if (schedule.every < kShortestEvery || schedule.every > kLongestEvery)
      return fmt::format("{}: `every` is {} to {} seconds", quoted, kShortestEvery, kLongestEvery);
    // With `every` at 60 the offset may run from 0 to 59. The range test above keeps `every` over
    // zero, so an offset of 0 always passes.
    if (schedule.offset >= schedule.every) return fmt::format("{}: `offset` must be less than `every`", quoted);
  }
  return std::nullopt;
}

// Picks out characters by their Unicode general category that would be invisible or disturb the
// line in an error message. Private-use characters and ordinary space separators fall to the
// default and are shown as they are.
bool is_non_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_UNASSIGNED: return true;
    default: return false;
  }
}

}  // namespace

// Quotes a value for an error message so that it stays on one line and hidden characters become
// visible. A value of a, tab, b is written as "a\tb".
std::string written_quoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    std::size_t length = 1;
    const char32_t c = text::decode_utf8_at(value, i, length);
    // The short escapes come first, since tab, line breaks and NUL are control characters and
    // would otherwise get the longer numeric form.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_non_printable(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out.append(value.substr(i, length));
    }
    i += length;
  }
  return out + "\"";
}

std::string ManifestError::text() const {
  switch (kind) {
    case Kind::parse: return fmt::format("`{}` is not valid: {}", kManifestFileName, detail);
    case Kind::name:
      return fmt::format("`name` {} is not valid: lowercase letters, digits and '-', 1 to 64 characters, starting "
                         "with a letter or digit",
                         written_quoted(detail));
    case Kind::version: return "`version` must not be empty";
    case Kind::channel:
      return fmt::format("`read.channels` entry {} is not valid: use \"#name\" or \"*\"", written_quoted(detail));
    case Kind::egress: return fmt::format("`egress` entry {} is not valid: {}", written_quoted(detail), reason);
    case Kind::command: return fmt::format("`commands`: {}", detail);
    case Kind::widening: return fmt::format("grants are wider than the manifest: {}", detail);
    case Kind::schedule: return fmt::format("`schedules` is not valid: {}", detail);
  }
  // Each case above returns, so this is reached only for a value outside the listed kinds.
  return detail;
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view document) {
  auto read = read_manifest_json(document);
  if (!read) return std::unexpected(error(ManifestError::Kind::parse, read.error().text()));
  // Refers to the value inside read, so no copy is made while the checks run.
  Manifest& manifest = *read;
  if (!valid_app_name(manifest.name)) return std::unexpected(error(ManifestError::Kind::name, manifest.name));
  if (is_blank(manifest.version)) return std::unexpected(error(ManifestError::Kind::version));
  for (const auto& channel : manifest.read.channels) {
    // "*" has to be let through by name, as normalize_channel_name gives no value for it.
    if (channel != "*" && !normalize_channel_name(channel))
      return std::unexpected(error(ManifestError::Kind::channel, channel));
  }
  for (const auto& host : manifest.egress) {
    if (auto reason = egress_refusal(host))
      return std::unexpected(error(ManifestError::Kind::egress, host, std::string(*reason)));
  }
  if (auto problem = command_problem(manifest))
    return std::unexpected(error(ManifestError::Kind::command, std::move(*problem)));
  if (auto problem = schedule_problem(manifest))
    return std::unexpected(error(ManifestError::Kind::schedule, std::move(*problem)));
  // manifest is a reference, so without the move the returned value would be copied.
  return std::move(manifest);
}

// Collects every excess, so that an administrator sees all of them at once. Having less than the
// manifest asks for is never an error.
std::expected<void, ManifestError> check_grants_within_manifest(const AdminGrants& grants, const Manifest& manifest) {
  std::vector<std::string> excess;
  for (const auto& channel : grants.channels) {
    // Compares by name, not by id, ignoring case and one leading '#'. If the manifest lists "*",
    // every name that can be normalised is covered.
    if (!channel_patterns_match(manifest.read.channels, channel.name))
      excess.push_back(fmt::format("channel #{} is not in `read.channels`", channel.name));
  }
  // Equal is allowed: with 30 days in the manifest a grant of 30 passes and 31 is reported.
  if (grants.history > manifest.read.history)
    excess.push_back(
        fmt::format("history of {} days exceeds `read.history` ({} days)", grants.history, manifest.read.history));
  for (const EventKind event : grants.events) {
    if (!manifest.read.events.contains(event))
      excess.push_back(fmt::format("event `{}` is not in `read.events`", kind_name(event)));
  }
  for (const ActionKind action : grants.actions) {
    if (!manifest.actions.contains(action))
      excess.push_back(fmt::format("action `{}` is not in `actions`", kind_name(action)));
  }
  for (const auto& host : grants.egress) {
    // Hosts are compared as exact text. Since the manifest's own hosts are lowercase, a grant
    // written with capitals counts as an excess.
    if (!manifest.egress.contains(host)) excess.push_back(fmt::format("host `{}` is not in `egress`", host));
  }
  if (excess.empty()) return {};
  // The entries are joined with "; " into one detail, before which text() puts its introduction.
  return std::unexpected(error(ManifestError::Kind::widening, fmt::format("{}", fmt::join(excess, "; "))));
}

}  // namespace venlox::app_manifest
