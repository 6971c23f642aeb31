// The interface's 25 languages, and how a language tag from the system or from storage
// resolves to one of them.

export interface Language {
  code: string;
  name: string;
  dir: 'ltr' | 'rtl';
}

export const LANGUAGES: ReadonlyArray<Language> = [
  { code: 'en', name: 'English', dir: 'ltr' },
  { code: 'es', name: 'Español', dir: 'ltr' },
  { code: 'uk', name: 'Українська', dir: 'ltr' },
  { code: 'fr', name: 'Français', dir: 'ltr' },
  { code: 'ru', name: 'Русский', dir: 'ltr' },
  { code: 'zh', name: '简体中文', dir: 'ltr' },
  { code: 'ar', name: 'العربية', dir: 'rtl' },
  { code: 'ko', name: '한국어', dir: 'ltr' },
  { code: 'ja', name: '日本語', dir: 'ltr' },
  { code: 'ur', name: 'اردو', dir: 'rtl' },
  { code: 'hi', name: 'हिन्दी', dir: 'ltr' },
  { code: 'pa-Arab', name: 'پنجابی', dir: 'rtl' },
  { code: 'ps', name: 'پښتو', dir: 'rtl' },
  { code: 'bn', name: 'বাংলা', dir: 'ltr' },
  { code: 'mr', name: 'मराठी', dir: 'ltr' },
  { code: 'te', name: 'తెలుగు', dir: 'ltr' },
  { code: 'ta', name: 'தமிழ்', dir: 'ltr' },
  { code: 'pa-Guru', name: 'ਪੰਜਾਬੀ', dir: 'ltr' },
  { code: 'sw', name: 'Kiswahili', dir: 'ltr' },
  { code: 'pt', name: 'Português', dir: 'ltr' },
  { code: 'ha', name: 'Hausa', dir: 'ltr' },
  { code: 'am', name: 'አማርኛ', dir: 'ltr' },
  { code: 'yo', name: 'Èdè Yorùbá', dir: 'ltr' },
  { code: 'zu', name: 'isiZulu', dir: 'ltr' },
  { code: 'fa', name: 'فارسی', dir: 'rtl' },
];

export const LANGUAGE_CODES: ReadonlyArray<string> = LANGUAGES.map((l) => l.code);
export const FALLBACK_LANGUAGE = 'en';

export const NAMESPACES = [
  'common',
  'auth',
  'nav',
  'chat',
  'channels',
  'dms',
  'voice',
  'settings',
  'search',
  'emoji',
  'saved',
  'vault',
  'errors',
  'arcade',
  'import',
  'mobile',
] as const;
export type Namespace = (typeof NAMESPACES)[number];

export function directionOf(code: string): 'ltr' | 'rtl' {
  return LANGUAGES.find((l) => l.code === code)?.dir ?? 'ltr';
}

function findCode(candidate: string): string | null {
  const lower = candidate.toLowerCase();
  return LANGUAGE_CODES.find((c) => c.toLowerCase() === lower) ?? null;
}

/** Resolves a language tag ("pt_BR", "pa-PK", "zh-Hant-TW") to one of the 25 codes, or null. */
export function resolveLanguage(tag: string | null | undefined): string | null {
  const trimmed = (tag ?? '').trim();
  if (!trimmed) return null;
  const exact = findCode(trimmed.replace(/_/g, '-'));
  if (exact) return exact;
  const [base, ...subtags] = trimmed.split(/[-_]/);
  if (base.toLowerCase() === 'pa') {
    const script = subtags.find((s) => /^[A-Za-z]{4}$/.test(s));
    let variant: string;
    if (script) {
      variant = script[0].toUpperCase() + script.slice(1).toLowerCase();
    } else {
      const region = subtags.find((s) => /^[A-Za-z]{2}$|^\d{3}$/.test(s))?.toUpperCase();
      variant = region === 'PK' ? 'Arab' : 'Guru';
    }
    return findCode(`pa-${variant}`);
  }
  return findCode(base);
}

/** The device's remembered language, else the first system language that resolves, else English. */
export function chooseStartupLanguage(remembered: string | null, systemLanguages: ReadonlyArray<string>): string {
  const fromDevice = resolveLanguage(remembered);
  if (fromDevice) return fromDevice;
  for (const tag of systemLanguages) {
    const resolved = resolveLanguage(tag);
    if (resolved) return resolved;
  }
  return FALLBACK_LANGUAGE;
}

export const LANGUAGE_KEY_PREFIX = 'venlox-language:';
export const languageKey = (userId: string | null) => `${LANGUAGE_KEY_PREFIX}${userId ?? 'device'}`;

/** Script fonts that replace system-ui in --font-script, with extra rules for some scripts. */
export interface ScriptFonts {
  fontScript: string | null;
  keepAll?: boolean;
  lineHeight?: string;
  sansExtra?: string;
}

const DEVANAGARI = '"Kohinoor Devanagari", "Devanagari Sangam MN", "Nirmala UI", "Noto Sans Devanagari", system-ui';
const NASTALIQ = '"Noto Nastaliq Urdu", "Urdu Typesetting", "Geeza Pro", "Segoe UI", "Noto Sans Arabic", system-ui';
const NASKH = '"Geeza Pro", "Segoe UI", "Noto Naskh Arabic", "Noto Sans Arabic", system-ui';
const ETHIOPIC = '"Kefa", "Ebrima", "Nyala", "Noto Sans Ethiopic", system-ui';

export function scriptFontsFor(code: string): ScriptFonts {
  switch (code) {
    case 'ja':
      return {
        fontScript:
          '"Hiragino Sans", "Hiragino Kaku Gothic ProN", "Yu Gothic UI", "Meiryo UI", Meiryo, "Noto Sans CJK JP", "Noto Sans JP", "Source Han Sans JP", system-ui',
      };
    case 'ko':
      return {
        fontScript:
          '"Apple SD Gothic Neo", "Malgun Gothic", "Noto Sans CJK KR", "Noto Sans KR", "Source Han Sans KR", system-ui',
        keepAll: true,
      };
    case 'zh':
      return {
        fontScript:
          '"PingFang SC", "Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", system-ui',
      };
    case 'hi':
    case 'mr':
    case 'ne':
      return { fontScript: DEVANAGARI };
    case 'bn':
      return { fontScript: '"Kohinoor Bangla", "Bangla Sangam MN", "Nirmala UI", "Noto Sans Bengali", system-ui' };
    case 'ta':
      return { fontScript: '"Tamil Sangam MN", "Nirmala UI", "Noto Sans Tamil", system-ui' };
    case 'te':
      return { fontScript: '"Kohinoor Telugu", "Telugu Sangam MN", "Nirmala UI", "Noto Sans Telugu", system-ui' };
    case 'pa-Guru':
      return { fontScript: '"Gurmukhi Sangam MN", "Gurmukhi MN", "Nirmala UI", "Noto Sans Gurmukhi", system-ui' };
    case 'ur':
    case 'pa-Arab':
      return { fontScript: NASTALIQ, lineHeight: '2.2' };
    case 'ps':
    case 'fa':
      return { fontScript: NASKH };
    case 'am':
    case 'ti':
      return { fontScript: ETHIOPIC };
    case 'yo':
      return { fontScript: null, sansExtra: '"Helvetica Neue", "Segoe UI", "Noto Sans", "DejaVu Sans"' };
    default:
      return { fontScript: null };
  }
}

/** Languages whose labels lose their letter spacing. */
const NO_LETTER_SPACING = new Set(['ar', 'ur', 'pa-Arab', 'pa-Guru', 'ps', 'fa', 'hi', 'mr', 'ne', 'bn', 'ta', 'te']);
export const dropsLetterSpacing = (code: string) => NO_LETTER_SPACING.has(code);
