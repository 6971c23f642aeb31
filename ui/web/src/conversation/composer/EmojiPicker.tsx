import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { TONE_KEY, loadStandardEmoji, presentEmoji, readRecents, readTone, rememberRecent, searchEmoji, type StandardEmoji } from './emojiData';

const TONE_SWATCHES = ['✋', '✋🏻', '✋🏼', '✋🏽', '✋🏾', '✋🏿'];

/**
 * The emoji picker: a search field, the recently used emoji, every standard emoji, and a skin
 * tone. Arrow keys move through the grid, Escape closes. `onPick` gets the emoji as inserted.
 */
export function EmojiPicker({ onPick, onClose, closeOnPick = true }: { onPick: (emoji: string) => void; onClose: () => void; closeOnPick?: boolean }) {
  const { t, i18n } = useTranslation('emoji');
  const [all, setAll] = useState<StandardEmoji[] | null>(null);
  const [query, setQuery] = useState('');
  const [tone, setTone] = useState(readTone);
  const [recents, setRecents] = useState(readRecents);
  const root = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    void loadStandardEmoji(i18n.language).then((list) => live && setAll(list));
    search.current?.focus();
    return () => {
      live = false;
    };
  }, [i18n.language]);

  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [onClose]);

  const results = useMemo(() => (all && query.trim() ? searchEmoji(all, query) : null), [all, query]);
  const recentEmoji = recents.filter((r) => r.startsWith('s:')).map((r) => r.slice(2));

  const pick = (emoji: string) => {
    const shown = presentEmoji(emoji, tone);
    setRecents(rememberRecent(`s:${emoji}`));
    onPick(shown);
    if (closeOnPick) onClose();
  };

  const chooseTone = (index: number) => {
    setTone(index);
    try {
      localStorage.setItem(TONE_KEY, String(index));
    } catch (e) {
      console.warn('[emoji] could not store the skin tone', e);
    }
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    const cells = [...(root.current?.querySelectorAll<HTMLButtonElement>('.emoji-cell') ?? [])];
    const at = cells.indexOf(document.activeElement as HTMLButtonElement);
    const rtl = document.documentElement.dir === 'rtl';
    const step = { ArrowRight: rtl ? -1 : 1, ArrowLeft: rtl ? 1 : -1, ArrowDown: 8, ArrowUp: -8 }[e.key];
    if (step === undefined || !cells.length) return;
    if (at < 0 && e.key !== 'ArrowDown') return;
    e.preventDefault();
    cells[Math.max(0, Math.min(cells.length - 1, at < 0 ? 0 : at + step))].focus();
  };

  const grid = (list: string[]) => (
    <div className="emoji-grid">
      {list.map((emoji) => (
        <button key={emoji} type="button" className="emoji-cell" title={all?.find((x) => x.emoji === emoji)?.name} onClick={() => pick(emoji)}>
          {presentEmoji(emoji, tone)}
        </button>
      ))}
    </div>
  );

  return (
    <div className="emoji-picker" ref={root} role="dialog" aria-label={t('picker.label')} data-testid="emoji-picker" onKeyDown={onKeyDown}>
      <div className="emoji-picker-top">
        <input ref={search} type="search" className="emoji-search" placeholder={t('picker.search')} aria-label={t('picker.search')} value={query} onChange={(e) => setQuery(e.target.value)} />
        <div className="emoji-tones" role="radiogroup">
          {TONE_SWATCHES.map((swatch, i) => (
            <button
              key={swatch}
              type="button"
              role="radio"
              aria-checked={tone === i}
              className={tone === i ? 'is-active' : undefined}
              aria-label={i === 0 ? t('picker.skinDefault') : t('picker.skinTone', { index: i })}
              title={i === 0 ? t('picker.skinDefault') : t('picker.skinTone', { index: i })}
              onClick={() => chooseTone(i)}
            >
              {swatch}
            </button>
          ))}
        </div>
      </div>
      <div className="emoji-sections">
        {results ? (
          <section>
            <h3>{t('picker.results', { query: query.trim() })}</h3>
            {results.length ? grid(results.map((r) => r.emoji)) : <p className="muted">{t('picker.noMatch')}</p>}
          </section>
        ) : (
          <>
            {recentEmoji.length > 0 && (
              <section>
                <h3>{t('picker.frequent')}</h3>
                {grid(recentEmoji)}
              </section>
            )}
            {all && (
              <section>
                <h3>{t('picker.all')}</h3>
                {grid(all.map((e) => e.emoji))}
              </section>
            )}
          </>
        )}
      </div>
    </div>
  );
}
