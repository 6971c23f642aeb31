#include "venlox/engine/search/search_counting.hpp"

#include "venlox/engine/search/search_query.hpp"

#include "venlox/core/db/search_term_counts.hpp"
#include "venlox/engine/stores/message_store/search_sources.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>

namespace venlox::engine::search {

namespace {

// The neighbourhoods an estimate samples and the messages read in each.
constexpr std::int64_t kEstimateSamples = 16;
constexpr std::int64_t kSampleMessages = 64;
// With fewer samples inside a key range than this, the range is counted exactly.
constexpr std::int64_t kFewestSamplesInRange = 4;
// The prefix index holds prefixes of two and three characters.
constexpr std::size_t kLongestIndexedPrefix = 3;

// The `limit` newest (or oldest) matches in `range`: how many, and the key of the last one read.
struct EndMatches {
  std::int64_t count = 0;
  std::int64_t last = 0;
};
enum class End { newest, oldest };

core::CoreResult<EndMatches> matches_at(core::db::Connection& db, const std::string& match, KeyRange range,
                                        std::int64_t limit, End end) {
  auto read = db.prepare(end == End::newest
                             ? "SELECT count(*), coalesce(min(rowid), 0) FROM (SELECT rowid FROM message_fts WHERE"
                               " message_fts MATCH ?1 AND rowid >= ?2 AND rowid < ?3 ORDER BY rowid DESC LIMIT ?4)"
                             : "SELECT count(*), coalesce(max(rowid), 0) FROM (SELECT rowid FROM message_fts WHERE"
                               " message_fts MATCH ?1 AND rowid >= ?2 AND rowid < ?3 ORDER BY rowid LIMIT ?4)",
                         {std::string_view(match), range.lo, range.hi, limit});
  if (!read) return std::unexpected(read.error());
  auto row = read->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return EndMatches{};
  auto count = read->integer(0);
  auto last = read->integer(1);
  if (!count) return std::unexpected(count.error());
  if (!last) return std::unexpected(last.error());
  return EndMatches{*count, *last};
}

// The search key of the `part`-th message drawn, none when no message is indexed from its
// place on. The places run through the table in storing order at the fractions of a golden
// ratio sequence: every message is as likely to be drawn, and the draws fall in with no
// period the history may have (a word used every other day, say).
core::CoreResult<std::optional<std::int64_t>> sampled_key(core::db::Connection& db, message_store::RowidSpan rowids,
                                                          std::int64_t part) {
  constexpr double kGoldenFraction = 0.6180339887498949;
  double place = (static_cast<double>(part) + 0.5) * kGoldenFraction;
  place -= std::floor(place);
  const auto from = rowids.lo + static_cast<std::int64_t>(static_cast<double>(rowids.hi - rowids.lo) * place);
  return db.query_optional_integer(
      "SELECT key FROM message_search_key WHERE message_rowid >= ?1 ORDER BY message_rowid LIMIT 1", {from});
}

// The share of matches among the kSampleMessages messages from `from` on in time order,
// kept to `range`.
core::CoreResult<double> share_from(core::db::Connection& db, const std::string& match, std::int64_t from,
                                    KeyRange range) {
  auto neighbours = db.prepare(
      "SELECT count(*), coalesce(max(key), 0) FROM (SELECT key FROM message_search_key WHERE key >= ?1 AND key < ?2"
      " ORDER BY key LIMIT ?3)",
      {from, range.hi, kSampleMessages});
  if (!neighbours) return std::unexpected(neighbours.error());
  auto row = neighbours->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0.0;
  auto messages = neighbours->integer(0);
  auto last = neighbours->integer(1);
  if (!messages) return std::unexpected(messages.error());
  if (!last) return std::unexpected(last.error());
  if (*messages == 0) return 0.0;
  auto matching = db.query_optional_integer(
      "SELECT count(*) FROM (SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3"
      " ORDER BY rowid LIMIT ?4)",
      {std::string_view(match), from, *last, kSampleMessages});
  if (!matching) return std::unexpected(matching.error());
  return static_cast<double>(matching->value_or(0)) / static_cast<double>(*messages);
}

core::CoreResult<std::int64_t> exact_count(core::db::Connection& db, const std::string& match, KeyRange range) {
  auto counted = db.query_optional_integer(
      "SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1 AND rowid >= ?2 AND rowid < ?3",
      {std::string_view(match), range.lo, range.hi});
  if (!counted) return std::unexpected(counted.error());
  return counted->value_or(0);
}

// An expression's pieces: quoted phrases (a trailing "*" included), bare words, ":", "(" and ")".
struct Piece {
  enum Kind { phrase, word, colon, open, close } kind;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;  // a phrase's words without the quotes, or the bare word
  bool prefix = false;
};

std::vector<Piece> expression_pieces(std::string_view match) {
  std::vector<Piece> out;
  std::size_t i = 0;
  while (i < match.size()) {
    const char c = match[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    Piece piece{.kind = Piece::word, .begin = i};
    if (c == '"') {
      piece.kind = Piece::phrase;
      for (++i; i < match.size(); ++i) {
        if (match[i] != '"') {
          piece.text += match[i];
        } else if (i + 1 < match.size() && match[i + 1] == '"') {
          piece.text += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
      if (i < match.size() && match[i] == '*') {
        piece.prefix = true;
        ++i;
      }
    } else if (c == ':' || c == '(' || c == ')') {
      piece.kind = c == ':' ? Piece::colon : c == '(' ? Piece::open : Piece::close;
      ++i;
    } else {
      while (i < match.size() && !std::strchr(" \t\n\":()", match[i])) piece.text += match[i++];
      if (i < match.size() && match[i] == '*') ++i;
    }
    piece.end = i;
    out.push_back(std::move(piece));
  }
  return out;
}

// Text of ASCII letters and digits only, folded as the index's tokenizer folds it (lower
// case), so that it is one term of the index; none for any other text.
std::optional<std::string> folded_ascii_word(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || !std::isalnum(byte)) return std::nullopt;
    out += static_cast<char>(std::tolower(byte));
  }
  return out;
}

// A prefix of ASCII letters and digits only, so that its folded form is its lower case and
// the terms starting with it are one range of the term list.
std::optional<std::string> long_ascii_prefix(const Piece& piece) {
  if (piece.kind != Piece::phrase || !piece.prefix || piece.text.size() <= kLongestIndexedPrefix) return std::nullopt;
  return folded_ascii_word(piece.text);
}

// The terms of the index starting with `prefix`, at most `limit` + 1 of them; each is one
// seek in the term list.
core::CoreResult<std::vector<std::string>> terms_with_prefix(core::db::Connection& db, const std::string& prefix,
                                                             std::size_t limit) {
  if (auto r = db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.message_fts_terms"
                       " USING fts5vocab(main, message_fts, instance)");
      !r)
    return std::unexpected(r.error());
  std::string past = prefix;
  ++past.back();  // an ASCII letter or digit, so never past 0x7f
  std::vector<std::string> out;
  std::string from = prefix;
  while (out.size() <= limit) {
    auto term = db.query_optional_text("SELECT term FROM message_fts_terms WHERE term >= ?1 AND term < ?2 LIMIT 1",
                                       {std::string_view(from), std::string_view(past)});
    if (!term) return std::unexpected(term.error());
    if (!*term) break;
    out.push_back(**term);
    // The least text after this term: the instances of the term itself are skipped by the seek.
    from = **term + '\x01';
  }
  return out;
}

// The folded term of an expression that is one ASCII word and nothing else, bare or quoted,
// alone or under the body column: the only expression whose matches are that word's
// document count.
std::optional<std::string> lone_body_term(std::string_view match) {
  auto pieces = expression_pieces(match);
  if (pieces.size() >= 2 && pieces[0].kind == Piece::word && pieces[0].text == "body" &&
      pieces[1].kind == Piece::colon)
    pieces.erase(pieces.begin(), pieces.begin() + 2);
  if (pieces.size() == 3 && pieces[0].kind == Piece::open && pieces[2].kind == Piece::close)
    pieces = {pieces[1]};
  if (pieces.size() != 1) return std::nullopt;
  const Piece& piece = pieces[0];
  // A trailing "*" (a prefix, quoted or bare) and FTS5's operators are no single word.
  if ((piece.kind != Piece::word && piece.kind != Piece::phrase) || piece.text.empty() ||
      match.substr(piece.begin, piece.end - piece.begin).ends_with('*'))
    return std::nullopt;
  if (piece.kind == Piece::word &&
      (piece.text == "AND" || piece.text == "OR" || piece.text == "NOT" || piece.text == "NEAR"))
    return std::nullopt;
  return folded_ascii_word(piece.text);
}

}  // namespace

core::CoreResult<MatchCount> count_index_matches(core::db::Connection& db, const std::string& match, KeyRange range) {
  // A frequent word over the whole index: the count the upkeep read from the term list.
  if (range.lo == kEveryKey.lo && range.hi == kEveryKey.hi) {
    if (const auto term = lone_body_term(match)) {
      auto known = core::db::frequent_term_docs(db, *term);
      if (!known) return std::unexpected(known.error());
      if (*known) return MatchCount{**known, true};
    }
  }
  auto top = matches_at(db, match, range, kExactMatchCount + 1, End::newest);
  if (!top) return std::unexpected(top.error());
  if (top->count <= kExactMatchCount) return MatchCount{top->count, false};
  auto bottom = matches_at(db, match, {range.lo, top->last}, kExactMatchCount + 1, End::oldest);
  if (!bottom) return std::unexpected(bottom.error());
  if (bottom->count <= kExactMatchCount) return MatchCount{top->count + bottom->count, false};
  // Both ends are counted; what lies between is estimated, or counted when few draws fall there.
  const KeyRange middle{bottom->last + 1, top->last};
  auto rowids = message_store::message_rowid_span(db);
  if (!rowids) return std::unexpected(rowids.error());
  double shares = 0.0;
  std::int64_t inside = 0;
  for (std::int64_t part = 0; part < kEstimateSamples; ++part) {
    auto key = sampled_key(db, *rowids, part);
    if (!key) return std::unexpected(key.error());
    if (!*key || **key < middle.lo || **key >= middle.hi) continue;
    auto share = share_from(db, match, **key, middle);
    if (!share) return std::unexpected(share.error());
    shares += *share;
    ++inside;
  }
  const std::int64_t counted = top->count + bottom->count;
  if (inside < kFewestSamplesInRange) {
    auto rest = exact_count(db, match, middle);
    if (!rest) return std::unexpected(rest.error());
    return MatchCount{counted + *rest, false};
  }
  auto rows = core::db::search_indexed_rows(db);
  if (!rows) return std::unexpected(rows.error());
  // Each draw stands for a kEstimateSamples-th of the indexed messages.
  const double rest = static_cast<double>(*rows) * shares / static_cast<double>(kEstimateSamples);
  const auto estimate = counted + static_cast<std::int64_t>(std::llround(std::min(rest, 9.0e18)));
  return MatchCount{std::clamp(estimate, counted, std::max(*rows, counted)), true};
}

core::CoreResult<ExpandedMatch> expand_long_prefixes(core::db::Connection& db, std::string_view match) {
  ExpandedMatch expanded;
  std::string& out = expanded.match;
  std::size_t copied = 0;
  for (const Piece& piece : expression_pieces(match)) {
    const auto prefix = long_ascii_prefix(piece);
    if (!prefix) continue;
    auto terms = terms_with_prefix(db, *prefix, kMaxPrefixTerms);
    if (!terms) return std::unexpected(terms.error());
    if (terms->empty() || terms->size() > kMaxPrefixTerms) continue;
    out.append(match.substr(copied, piece.begin - copied));
    if (terms->size() == 1) {
      out += quoted_fts_phrase(terms->front());
    } else {
      expanded.same_rank = false;
      out += '(';
      for (std::size_t i = 0; i < terms->size(); ++i) out += (i == 0 ? "" : " OR ") + quoted_fts_phrase((*terms)[i]);
      out += ')';
    }
    copied = piece.end;
  }
  out.append(match.substr(copied));
  return expanded;
}

std::vector<ExpressionPhrase> expression_phrases(std::string_view match) {
  const auto pieces = expression_pieces(match);
  std::vector<ExpressionPhrase> out;
  std::vector<std::string> columns{""};  // the filter of each open parenthesis
  std::optional<std::string> pending;   // a filter waiting for its phrase or parenthesis
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    switch (piece.kind) {
      case Piece::word:
        if (i + 1 < pieces.size() && pieces[i + 1].kind == Piece::colon) pending = piece.text;
        break;
      case Piece::colon:
        break;
      case Piece::open:
        columns.push_back(pending.value_or(columns.back()));
        pending.reset();
        break;
      case Piece::close:
        if (columns.size() > 1) columns.pop_back();
        break;
      case Piece::phrase:
        out.push_back({std::string(match.substr(piece.begin, piece.end - piece.begin)),
                       pending.value_or(columns.back())});
        pending.reset();
        break;
    }
  }
  return out;
}

}  // namespace venlox::engine::search
