/*
 * Vets the account names inside a JSON answer before its content is kept.
 * check_answer_account_fields searches the raw text first, parses the body on a hit and passes the
 * root to account_fields_problem, which sends each object entry it visits to field_problem. There
 * the key decides whether the handle rule or the display name rule applies. The first problem
 * found ends the walk and becomes the error.
 */
#include "venlox/core/ds/account_fields.hpp"

#include <fmt/core.h>

#include "venlox/api/text_rules.hpp"
#include "venlox/core/user_id.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

// The suffix needs its underscore: `old_username` counts, `myusername` and `usernames` do not.
bool names_handle(std::string_view key) { return key == "username" || key.ends_with("_username"); }
bool names_display_name(std::string_view key) { return key == "preferred_name" || key.ends_with("_preferred_name"); }

std::optional<std::string> field_problem(std::string_view key, const api::JsonValue& value) {
  // A null or a number under such a key is no problem here.
  if (value.kind() != api::JsonKind::string) return std::nullopt;
  const std::string_view text = value.as_string();
  if (names_handle(key) && !accepted_handle(text))
    return fmt::format("a `{}` that is not a handle ({} bytes)", key, text.size());
  if (names_display_name(key) && !valid_display_name(text))
    return fmt::format("a `{}` that is not a display name ({} bytes)", key, text.size());
  return std::nullopt;
}

}  // namespace

bool valid_display_name(std::string_view name) {
  // Checked first because the loop below has no failure path for a bad sequence and trusts the
  // decoded length to advance.
  if (!text::is_valid_utf8(name)) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    std::size_t length = 0;
    if (api::is_forbidden_display_char(text::decode_utf8_at(name, i, length))) return false;
    i += length;
  }
  // The limit is in code points, not bytes: "é" is one char in two bytes. An empty name passes.
  return chars <= kMaxDisplayNameChars;
}

std::optional<std::string> account_fields_problem(const api::JsonValue& root) {
  // Depth-first over the whole document, objects' entries in text order.
  std::vector<api::JsonValue> pending{root};
  while (!pending.empty()) {
    // Copied before pop_back, which would leave a reference dangling.
    const api::JsonValue value = pending.back();
    pending.pop_back();
    if (value.kind() == api::JsonKind::object) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto problem = field_problem(value.key(i), value.entry(i))) return problem;
      }
      // Pushed last to first so the stack yields the first entry next; with size 3 the indexes run
      // 2, 1, 0.
      for (std::size_t i = value.size(); i-- > 0;) pending.push_back(value.entry(i));
    } else if (value.kind() == api::JsonKind::array) {
      for (std::size_t i = value.size(); i-- > 0;) pending.push_back(value.item(i));
    }
  }
  return std::nullopt;
}

CoreResult<void> check_answer_account_fields(std::string_view path, std::string_view body) {
  // Most answers name no account at all; only those are parsed here.
  if (body.find("username\"") == std::string_view::npos && body.find("preferred_name\"") == std::string_view::npos)
    return {};
  auto doc = api::parse_json(body);
  // A body that does not parse passes this check, which judges names and not JSON syntax.
  if (!doc) return {};
  auto problem = account_fields_problem(doc->root());
  if (!problem) return {};
  return std::unexpected(
      CoreError::message(fmt::format("{} answered {}; nothing of the answer was kept", path, *problem)));
}

}  // namespace venlox::core
