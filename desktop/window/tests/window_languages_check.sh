#!/usr/bin/env bash
# alice's real window under Xvfb, signed in with the group "Crew", its channel and a few
# messages (one an Arabic sentence with a Latin name and a number in it). She chooses every
# language on the language page, reached from the sidebar as a user does:
#  - in each of the 24 languages other than English, no text the home page showed in English is
#    still shown, unless that language's own catalog keeps it as it is;
#  - in Spanish, Arabic, Japanese and Hindi no English text is left on the home page, in the
#    conversation and in the preferences: a shown text equal to (or, with its placeholders
#    filled, matching) an English catalog text that the language's catalog renders otherwise, or
#    a shown text whose Latin words all come from the English catalogs and none from the
#    language's, is English (the user's own data and the program's name are allowed);
#  - in Arabic the document runs right to left, the sidebar stands on the right, every arrow or
#    chevron icon shown is mirrored, the Latin names and the number inside Arabic sentences are
#    isolated (a <bdi>, a dir attribute or Unicode isolates), a setting's note is indented from
#    its start side, and a search's result count reads as the Arabic catalog's plural says;
#  - the sign-in screens (address, then code) of a fresh profile whose device remembers one of
#    the four hold no English text either.
# The home page, the conversation and the preferences in Arabic and Japanese, and the sign-in
# screens in Spanish and Hindi, are photographed.
# Usage: window_languages_check.sh <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
set -uo pipefail
venlox=$3
shots=$4
set -- "$1" "$2" none
tests_dir=$(cd "$(dirname "$0")" && pwd)
catalogs=$tests_dir/../../../ui/web/src/i18n/catalogs
source "$tests_dir/../../../tools/tests/testbed_session.sh"
source "$tests_dir/window_session.sh"
need_tools Xvfb xdotool xwd convert dbus-run-session jq python3
mkdir -p "$shots"
languages=(es uk fr ru zh ar ko ja ur hi pa-Arab ps bn mr te ta pa-Guru sw pt ha am yo zu fa)
full=(es ar ja hi)

# What the page scripts judge by, from the catalogs themselves: every English text, the English
# texts with placeholders as patterns, the Latin words of the English catalogs, and per language
# the English texts it keeps as they are (its text for the same key is the same) and its own
# Latin words. One script reads all the catalogs: a jq run per file and per question (each start
# about 25 ms of CPU, its regular expressions over a whole catalog some 150 ms) came to about 500
# runs, a third of what the whole check spent. The flat catalogs ({"<namespace>:<path>": text}
# over a language's files) are kept beside the page data as cat-<language>.json.
python3 - "$catalogs" "$work" en "${languages[@]}" <<'PY' || stop_check "the catalogs could not be read"
import glob, json, os, re, sys
catalogs, work, codes = sys.argv[1], sys.argv[2], sys.argv[3:]
compact = lambda value: json.dumps(value, ensure_ascii=False, separators=(",", ":"))
def flat(code):
    out = {}
    def walk(ns, path, value):
        if isinstance(value, str):
            out[ns + ":" + ".".join(path)] = value
        elif isinstance(value, dict):
            for key, item in value.items(): walk(ns, path + [key], item)
        elif isinstance(value, list):
            for index, item in enumerate(value): walk(ns, path + [str(index)], item)
    for name in sorted(glob.glob(os.path.join(catalogs, code, "*.json"))):
        walk(os.path.basename(name)[:-len(".json")], [], json.load(open(name, encoding="utf-8")))
    return out
flats = {code: flat(code) for code in codes}
for code, texts in flats.items():
    open(os.path.join(work, f"cat-{code}.json"), "w", encoding="utf-8").write(compact(texts) + "\n")
# Latin words: placeholders and tags left out, lower-cased as ASCII, runs of two letters or more.
lower = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
def words(texts):
    return sorted({w for t in texts.values()
                   for w in re.findall("[a-zà-ɏ]{2,}", re.sub(r"\{\{[^}]*\}\}|<[^>]*>", " ", t).translate(lower))})
en = flats["en"]
lines = [
    "const EN_TEXTS = new Set(%s);" % compact(sorted({t for t in en.values() if not re.search(r"\{\{|<[a-z]+>", t)})),
    "const EN_PATTERN_TEXTS = %s;" % compact(sorted({t for t in en.values() if "{{" in t and not re.search("<[a-z]+>", t)
                                                     and re.search("[A-Za-z]{3,}", re.sub(r"\{\{[^}]*\}\}", "", t))})),
    "const EN_WORDS = new Set(%s);" % compact(words(en)),
    "const KEPT = {};",
    "const OWN_WORDS = {};",
]
for code in codes[1:]:
    own = flats[code]
    lines.append("KEPT[%s] = new Set(%s);" % (compact(code), compact(sorted({v for k, v in en.items() if own.get(k) == v}))))
    lines.append("OWN_WORDS[%s] = new Set(%s);" % (compact(code), compact(words(own))))
# The Arabic catalog's search count for three results, as the page must draw it.
lines.append("const AR_THREE = %s;" % compact(flats["ar"].get("search:total_few", "").replace("{{count}}", "3")))
open(os.path.join(work, "catalog-data.js"), "w", encoding="utf-8").write("\n".join(lines) + "\n")
PY

start_testbed
alice_data=$work/alice
alice=$(enrol alice@example.test "$alice_data")
new_group_with_channel "$alice_data" "$alice"
check "alice has a group with its channel ($channel)" grep -Eq '^[0-7][0-9A-HJKMNP-TV-Z]{25}$' <<<"$channel"
messages=('Omar brought the maps for Monday' 'دفع Omar مبلغ 250 دينارًا أمس' 'see you at nine, Omar')
for m in "${messages[@]}"; do
  sent=$(batch_as "$alice_data" "$alice" "send_message $(jq -cn --arg c "$channel" --arg s "$alice" --arg m "$m" '{conversationId: $c, senderId: $s, content: $m, attachments: []}')")
  check "alice wrote \"$m\"" grep -aq '"ok"' <<<"$sent"
done
window_data=$alice_data
start_xvfb 1400x900
window_pid=
trap 'end_window "$window_pid"; stop_jobs "$xvfb_pid"; stop_testbed; rm -rf "$work"' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"

# The page helpers the scripts share: the shown texts, the user's data and names that are no
# translation's business, and the two judgements.
judge_helpers() {
  cat "$work/catalog-data.js"
  cat <<JS
const ALLOWED = new Set(['Venlox', 'Crew', 'General', 'alice', 'alice@example.test', ...$(jq -cn '$ARGS.positional' --args "${messages[@]}")]);
JS
  cat <<'JS'
// An English text with placeholders matches a shown text whose filled parts are anything.
const EN_PATTERNS = EN_PATTERN_TEXTS.map((t) => new RegExp('^' + t.split(/\{\{[^}]*\}\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')).join('.+?') + '$', 'u'));
// A text node drawn with a size, not hidden, not inside a script or style.
const shown = (el) => {
  if (!el || el.closest('script, style, noscript, template')) return false;
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return false;
  const s = getComputedStyle(el);
  return s.visibility !== 'hidden' && s.opacity !== '0';
};
const shownTexts = () => {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n.textContent.replace(/\s+/g, ' ').trim();
    if (t && shown(n.parentElement)) out.push({ text: t, node: n });
  }
  for (const el of all('input[placeholder], textarea[placeholder]')) {
    if (shown(el) && el.placeholder.trim()) out.push({ text: el.placeholder.trim(), node: el });
  }
  return out;
};
// The user's data (the default channel is "General") and the language names, each shown in
// its own language, are allowed.
const LANGUAGE_NAMES = new Set(['English', 'Español', 'Français', 'Português', 'Kiswahili', 'Hausa', 'Èdè Yorùbá', 'isiZulu']);
// A text without two letters in a row (a number, a sign, an avatar's initial) and a key chord
// ("Ctrl+Shift+B": keys are named as printed on them) have nothing to translate.
const allowed = (t) => ALLOWED.has(t) || LANGUAGE_NAMES.has(t) || !/\p{L}\p{L}/u.test(t) || /^(Ctrl|Shift|Alt|Super)(\+\S+)+$/.test(t) || [...ALLOWED].some((a) => a.length > 3 && t.includes(a));
const latinWords = (t) => (t.toLowerCase().match(/[a-zà-ɏ]{2,}/g) ?? []);
// Why a shown text is English in <code>, or null.
const englishWhy = (code, t) => {
  if (allowed(t) || KEPT[code].has(t)) return null;
  if (EN_TEXTS.has(t)) return 'an English catalog text';
  if (EN_PATTERNS.some((p) => p.test(t))) return 'an English catalog text with its placeholders filled';
  const words = latinWords(t);
  if (words.length && words.every((w) => EN_WORDS.has(w)) && !words.some((w) => OWN_WORDS[code].has(w))) return 'only English words';
  return null;
};
const englishLeft = (code) => {
  const seen = new Set();
  const left = [];
  for (const { text: t, node } of shownTexts()) {
    const why = englishWhy(code, t);
    if (why && !seen.has(t)) {
      seen.add(t);
      const el = node.nodeType === 1 ? node : node.parentElement;
      left.push(JSON.stringify(t) + ' (' + why + ', in ' + (el.className || el.tagName).toString().slice(0, 40) + ')');
    }
  }
  return left;
};
const frames = () => new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
// The page stands still: the shown texts the same over two looks a few frames apart.
async function settled() {
  let before = '';
  for (let i = 0; i < 100; i++) {
    await frames();
    const now = shownTexts().map((x) => x.text).join('\n');
    if (now === before) return;
    before = now;
  }
}
const report = (code, where, left) => log(code + ': ' + where + ': ' + left.length + ' English texts left' + (left.length ? ': ' + left.slice(0, 12).join('; ') : ''));
JS
}

# The main page script: every language chosen in turn on the language page.
{
  page_script_helpers
  judge_helpers
  cat <<JS
const CHANNEL_PATH = '/groups/$group/channels/$channel';
const LANGUAGES = $(printf '%s\n' "${languages[@]}" | jq -R . | jq -sc .);
const FULL = $(printf '%s\n' "${full[@]}" | jq -R . | jq -sc .);
const SHOTS = ['ar', 'ja'];
JS
  cat <<'JS'
const link = (href) => document.querySelector('a[href="' + href + '"]');
const clickLink = async (what, href) => (await until(what, () => link(href), 60)).click();
// The home page is the one whose breadcrumbs hold only the home crumb.
const atHome = () => document.querySelector('.sidebar') && all('.breadcrumbs li').length === 1;
async function goHome() {
  const home = await until('a way home', () => document.querySelector('.breadcrumbs a[href="/"]') || (atHome() && 'here'), 30);
  if (home !== 'here') home.click();
  await until('the home page', atHome, 30);
  await settled();
}
// Preferences from the sidebar, then its language entry, then the language by its own name.
async function choose(code, name) {
  await clickLink('the Preferences entry', '/preferences');
  await clickLink('the Language entry', '/preferences/language');
  const item = await until('the language ' + name, () => all('[role="menuitem"]').find((i) => i.querySelector('.kb-menu-label')?.textContent.trim() === name), 30);
  item.click();
  await until(code + ' made current', () => document.documentElement.lang === code, 30);
}
async function photographed(name) {
  await settled();
  log('ready for the photograph ' + name);
  await heldUntilChecked('the photograph ' + name, 120);
}
const NAMES = { es: 'Español', uk: 'Українська', fr: 'Français', ru: 'Русский', zh: '简体中文', ar: 'العربية', ko: '한국어', ja: '日本語', ur: 'اردو', hi: 'हिन्दी', 'pa-Arab': 'پنجابی', ps: 'پښتو', bn: 'বাংলা', mr: 'मराठी', te: 'తెలుగు', ta: 'தமிழ்', 'pa-Guru': 'ਪੰਜਾਬੀ', sw: 'Kiswahili', pt: 'Português', ha: 'Hausa', am: 'አማርኛ', yo: 'Èdè Yorùbá', zu: 'isiZulu', fa: 'فارسی' };

// Right to left, in Arabic, on the page shown.
const MIRRORED = ['chevronLeft', 'chevronRight'];
function rightToLeft(where) {
  const wrong = [];
  for (const icon of all('svg[data-icon]')) {
    if (!MIRRORED.includes(icon.dataset.icon) || !shown(icon)) continue;
    if (getComputedStyle(icon).transform === 'none') wrong.push(icon.dataset.icon + ' in ' + (icon.parentElement.className || icon.parentElement.tagName));
  }
  log('ar: ' + where + ': ' + wrong.length + ' direction icons unmirrored' + (wrong.length ? ': ' + wrong.join('; ') : ''));
  // A Latin name or the number inside a text: its text node is the whole of an isolating
  // element (<bdi>, a dir attribute), or it is wrapped in Unicode isolates.
  const open = [];
  for (const { text: t, node } of shownTexts()) {
    if (node.nodeType !== 3) continue;
    for (const name of ['Crew', 'general', 'Omar', '250']) {
      if (!t.includes(name)) continue;
      const el = node.parentElement;
      const isolated = (el.closest('bdi, [dir]') !== document.documentElement && el.closest('bdi, [dir]'))
        || node.textContent.includes('\u2068' + name) || new RegExp('\u2068[^\u2069]*' + name).test(node.textContent);
      if (!isolated) open.push(JSON.stringify(t.slice(0, 50)) + ' in ' + (el.className || el.tagName));
    }
  }
  log('ar: ' + where + ': ' + open.length + ' names or numbers not isolated' + (open.length ? ': ' + open.join('; ') : ''));
}

(async () => {
  await until('the window made wide', () => window.innerWidth > 900, 120);
  await until('the home page', atHome, 120);
  await settled();
  const english = shownTexts().map((x) => x.text).filter((t) => !allowed(t));
  log('the home page shows ' + english.length + ' texts in English');
  for (const code of LANGUAGES) {
    await choose(code, NAMES[code]);
    await goHome();
    const now = new Set(shownTexts().map((x) => x.text));
    const stayed = [...new Set(english.filter((t) => now.has(t) && !KEPT[code].has(t)))];
    log(code + ': the home page changed all but ' + stayed.length + ' texts' + (stayed.length ? ': ' + stayed.slice(0, 12).map((t) => JSON.stringify(t)).join('; ') : ''));
    if (!FULL.includes(code)) continue;
    report(code, 'home', englishLeft(code));
    if (code === 'ar') {
      log('ar: the document direction is ' + document.documentElement.dir);
      const side = document.querySelector('.sidebar').getBoundingClientRect();
      log('ar: the sidebar spans ' + Math.round(side.left) + ' to ' + Math.round(side.right) + ' of ' + window.innerWidth + ' px');
      rightToLeft('home');
    }
    if (SHOTS.includes(code)) await photographed(code + '-home');
    await clickLink('the channel in the sidebar', CHANNEL_PATH);
    await until('the messages', () => all('.message-text').length >= 3, 60);
    await settled();
    report(code, 'conversation', englishLeft(code));
    if (code === 'ar') {
      const arabic = all('.message-text').find((m) => m.textContent.includes('250'));
      log('ar: the Arabic message runs in direction ' + (arabic?.getAttribute('dir') ?? 'none'));
      rightToLeft('conversation');
    }
    if (SHOTS.includes(code)) await photographed(code + '-conversation');
    await clickLink('the Preferences entry', '/preferences');
    await until('the preferences', () => document.querySelector('.toggle-row'), 60);
    await settled();
    report(code, 'preferences', englishLeft(code));
    if (code === 'ar') {
      const notes = all('.toggle-row .muted').filter(shown);
      const wrong = notes.filter((n) => { const s = getComputedStyle(n); return !(parseFloat(s.paddingRight) > 0 && parseFloat(s.paddingLeft) === 0); });
      log('ar: ' + notes.length + ' setting notes, ' + wrong.length + ' not indented from the right');
      rightToLeft('preferences');
      // The search, from the quick switcher, for the name in three messages.
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));
      const field = await until('the quick switcher', () => document.querySelector('[data-testid="quick-switcher"] input'));
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'Omar');
      field.dispatchEvent(new Event('input', { bubbles: true }));
      (await until('the search row', () => all('[data-testid="quick-switcher"] li').find((li) => li.textContent.includes('Omar')), 30)).click();
      await until('three results', () => all('[data-testid="search-result"]').length === 3, 60);
      const when = document.querySelector('[data-testid="search-result"] time, [data-testid="search-result"] .muted');
      log('ar: a result\'s time reads ' + JSON.stringify(when ? when.textContent.trim() : ''));
      log('ar: the search count reads ' + JSON.stringify(document.querySelector('[data-testid="search-total"]').textContent.trim()) + ', the catalog says ' + JSON.stringify(AR_THREE));
    }
    if (SHOTS.includes(code)) await photographed(code + '-preferences');
  }
  log('every language was chosen');
})().catch((e) => log('stopped: ' + e.message));
JS
} >"$work/alice.js"

open_unlocked_window "$work/alice" / "$work/home-alice" VENLOX_DEV_SCRIPT="$work/alice.js"
place_window "$window_pid" 1000 760 10 10
for name in ar-home ar-conversation ar-preferences ja-home ja-conversation ja-preferences; do
  if saw_step 400 alice "ready for the photograph $name"; then still_shot "$name"; else shot "$name-stuck"; fi
  nudge "$window_pid" 1000 990
done
step 300 alice 'every language was chosen'
check "the home page showed English texts to compare with" logged alice '\[check\] the home page shows [1-9][0-9]* texts in English'
for code in "${languages[@]}"; do
  check "$code: every English text of the home page changed" logged alice "\\[check\\] $code: the home page changed all but 0 texts"
done
for code in "${full[@]}"; do
  for where in home conversation preferences; do
    check "$code: no English text left on the $where" logged alice "\\[check\\] $code: $where: 0 English texts left"
  done
done
check "ar: the document runs right to left" logged alice '\[check\] ar: the document direction is rtl'
side=$(cat "$work/alice.out" "$work/alice.err" | grep -ao '\[check\] ar: the sidebar spans -\?[0-9]* to [0-9]* of [0-9]*' | head -1)
read -r left right width < <(sed 's/.*spans \(-\?[0-9]*\) to \([0-9]*\) of \([0-9]*\)/\1 \2 \3/' <<<"$side")
check "ar: the sidebar stands on the right ($side)" test -n "$side" -a "${right:-0}" -ge $((${width:-1} - 2)) -a "${left:-0}" -gt $((${width:-0} / 2))
for where in home conversation preferences; do
  check "ar: every direction icon on the $where is mirrored" logged alice "\\[check\\] ar: $where: 0 direction icons unmirrored"
  check "ar: names and numbers on the $where are isolated" logged alice "\\[check\\] ar: $where: 0 names or numbers not isolated"
done
check "ar: the Arabic message takes its own direction" logged alice '\[check\] ar: the Arabic message runs in direction auto'
check "ar: the setting notes are indented from the right" logged alice '\[check\] ar: [1-9][0-9]* setting notes, 0 not indented from the right'
expected=$(jq -r '."search:total_few" // "" | gsub("\\{\\{count\\}\\}"; "3")' "$work/cat-ar.json")
check "ar: the search count reads \"$expected\"" test -n "$expected" -a "$(cat "$work/alice.out" "$work/alice.err" | grep -ao '\[check\] ar: the search count reads "[^"]*"' | head -1)" = "[check] ar: the search count reads \"$expected\""
time_line=$(cat "$work/alice.out" "$work/alice.err" | grep -ao '\[check\] ar: a result.s time reads "[^"]*"' | head -1)
check "ar: a search result's time is written in Arabic ($time_line)" test -n "$time_line" -a -z "$(sed 's/.*reads //' <<<"$time_line" | tr -d '"' | grep -o '[A-Za-z]')" -a "$(sed 's/.*reads //' <<<"$time_line")" != '""'
cp "$work/alice.out" "$work/alice.err" "$shots/" 2>/dev/null
end_window "$window_pid"
window_pid=

# The sign-in screens: a fresh profile on the same server whose device remembers one of the
# four languages; the address screen, then the code screen after an address is given.
for code in "${full[@]}"; do
  name=signin-$code
  data=$work/fresh-$code
  join "$data"
  {
    page_script_helpers
    judge_helpers
    cat <<JS
const CODE = '$code';
JS
    cat <<'JS'
(async () => {
  // The device remembers the language last chosen on the language page, as it does after the
  // user who chose it signed out; the fresh profile is given that memory and starts again.
  if (localStorage.getItem('venlox-language:device') !== CODE) {
    localStorage.setItem('venlox-language:device', CODE);
    location.reload();
    return;
  }
  await until('the language made current', () => document.documentElement.lang === CODE, 120);
  const field = await until('the address field', () => document.querySelector('.auth-form input'), 120);
  await settled();
  report(CODE, 'sign-in', englishLeft(CODE));
  log('ready for the photograph address');
  await heldUntilChecked('the address photographed');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'alice@example.test');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await until('Continue enabled', () => document.querySelector('.auth-form button[type="submit"]:not([disabled])'), 30);
  document.querySelector('.auth-form button[type="submit"]').click();
  await until('the code screen', () => document.querySelector('.auth-label'), 60);
  await settled();
  report(CODE, 'sign-in code', englishLeft(CODE));
  log('ready for the photograph code');
})().catch((e) => log('stopped: ' + e.message));
JS
  } >"$work/$name.js"
  window_data=$data start_window "$work/$name" / "$work/home-$name" VENLOX_DEV_SCRIPT="$work/$name.js"
  check "$name: the window is shown" within 60 shown_window_of "$window_pid" >/dev/null
  place_window "$window_pid" 1000 760 10 10
  if saw_step 120 "$name" 'ready for the photograph address'; then still_shot "$name-address"; else shot "$name-stuck"; fi
  nudge "$window_pid" 1000 990
  saw_step 90 "$name" 'ready for the photograph code' && still_shot "$name-code"
  check "$code: no English text left on the sign-in screen" logged "$name" "\\[check\\] $code: sign-in: 0 English texts left"
  check "$code: no English text left on the code screen" logged "$name" "\\[check\\] $code: sign-in code: 0 English texts left"
  cp "$work/$name.out" "$work/$name.err" "$shots/" 2>/dev/null
  end_window "$window_pid"
  window_pid=
done
echo "$failures failure(s)"
test "$failures" -eq 0
