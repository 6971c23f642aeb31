import { useNavigate } from '@tanstack/react-router';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { invoke } from '../bridge/bridge';
import { Icon } from '../components/Icon';
import { displayName, dmPartner, useDmConversations, useGroupsWithChannels, useMembersOfGroups } from '../queries';
import { appStore } from '../state/appStore';
import { useTerminalEnabled } from '../terminal/terminalSwitch';
import { useShortcut } from './shortcuts';

const PAGE_LIST: Array<[path: string, key: string, trail?: string]> = [
  ['/user', 'user'], ['/settings', 'settings'], ['/preferences', 'preferences'], ['/preferences/language', 'language'],
  ['/voice-settings', 'voiceSettings', '/settings/voice'], ['/security', 'security'], ['/security/events', 'securityEvents'],
  ['/security/copy-history', 'copyHistory'], ['/shortcuts', 'shortcuts'], ['/diagnostics', 'diagnostics'],
  ['/open-source', 'openSource'], ['/update', 'update'], ['/invites', 'invites'], ['/join', 'join'],
  ['/join-requests', 'joinRequests'], ['/dms/requests', 'dmRequests'], ['/dms/blocked', 'dmBlocked'], ['/dms/new', 'dmNew'],
  ['/groups', 'groups'], ['/groups/new', 'groupsNew'], ['/groups/search', 'groupsSearch'], ['/groups/import', 'groupsImport'],
  ['/saved', 'saved'], ['/search', 'search'], ['/vault', 'vault'], ['/arcade', 'arcade'],
];

const PERMALINK = /^venlox:\/\/m\/([A-Za-z0-9_-]{1,64})\/([A-Za-z0-9_-]{1,64})$/;
const slugOf = (s: { slug?: string | null; name: string }) => s.slug || s.name.toLowerCase().replace(/\s+/g, '-');

interface Item {
  id: string;
  icon: string;
  name: string;
  trail: string;
  keywords?: string;
  open: () => void;
}

interface SwitcherSources {
  groups: ReturnType<typeof useGroupsWithChannels>['data'] & object;
  dms: ReturnType<typeof useDmConversations>['data'] & object;
  members: ReturnType<typeof useMembersOfGroups>;
  voiceChannelId: string | null;
  userId: string | undefined;
  terminalEnabled: boolean;
  t: TFunction<'nav'>;
  go: (to: string) => void;
}

/** Everything the switcher offers: text channels, voice channels (the one the user is in first), people, pages. */
function switcherItems({ groups, dms, members, voiceChannelId, userId, terminalEnabled, t, go }: SwitcherSources): Item[] {
  const out: Item[] = [];
  for (const g of groups)
    for (const c of g.channels.filter((c) => c.channel_type !== 'voice'))
      out.push({ id: `c:${c.id}`, icon: 'hash', name: c.name, trail: `/g/${slugOf(g)}/${slugOf(c)}`, open: () => go(`/groups/${g.id}/channels/${c.id}`) });
  for (const g of groups)
    for (const c of g.channels.filter((c) => c.channel_type === 'voice')) {
      const item = { id: `v:${c.id}`, icon: 'volume', name: c.name, trail: `/g/${slugOf(g)}/voice/${slugOf(c)}`, open: () => go(`/groups/${g.id}/voice/${c.id}`) };
      // The voice channel the user is in comes first.
      if (c.id === voiceChannelId) out.unshift(item);
      else out.push(item);
    }
  // People: every member of every group, then direct-conversation partners not yet listed.
  const dmWith = new Map<string, string>();
  for (const dm of dms) {
    const partner = dmPartner(dm, userId);
    if (partner && partner.user_id !== userId && !dmWith.has(partner.user_id)) dmWith.set(partner.user_id, dm.id);
  }
  const seen = new Set<string>();
  const person = (id: string, name: string) => {
    if (id === userId || seen.has(id)) return;
    seen.add(id);
    const dmId = dmWith.get(id);
    out.push({
      id: `p:${id}`,
      icon: 'at',
      name: `@${name}`,
      trail: dmId ? `/dm/${name}` : `/user/${name}`,
      open: () => go(dmId ? `/dms/${dmId}` : `/user/${id}`),
    });
  };
  for (const m of members) person(m.user_id, m.display_name || m.username || m.user_id);
  for (const dm of dms) {
    const partner = dmPartner(dm, userId);
    if (partner) person(partner.user_id, displayName(partner));
  }
  for (const [path, key, trail] of PAGE_LIST)
    out.push({ id: `page:${path}`, icon: 'list', name: t(`pages.${key}`), trail: trail ?? path, keywords: t(`pages.${key}Keywords`), open: () => go(path) });
  if (terminalEnabled)
    out.push({ id: 'page:/terminal', icon: 'list', name: t('pages.terminal'), trail: '/terminal', keywords: t('pages.terminalKeywords'), open: () => go('/terminal') });
  return out;
}

export function QuickSwitcher({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation('nav');
  const navigate = useNavigate();
  const userId = appStore.currentUser?.id;
  const groups = useGroupsWithChannels(userId).data ?? [];
  const dms = useDmConversations(userId).data ?? [];
  // Members are fetched only while the switcher is open (it is mounted only then).
  const members = useMembersOfGroups(groups, userId, true);
  const voiceChannelId = appStore.voiceState.kind === 'idle' ? null : appStore.voiceState.channelId;
  // The terminal is a page only once it is switched on for this device.
  const terminalEnabled = useTerminalEnabled() === true;
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);

  const go = (to: string) => {
    onClose();
    navigate({ to });
  };

  const items = useMemo<Item[]>(
    () => switcherItems({ groups, dms, members, voiceChannelId, userId, terminalEnabled, t, go }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [groups, dms, members, voiceChannelId, userId, terminalEnabled, t],
  );

  const q = query.trim().toLowerCase();
  const filtered = items.filter((i) => !q || [i.name, i.trail, i.keywords ?? ''].some((s) => s.toLowerCase().includes(q)));
  const results: Item[] = [...filtered];
  if (q.length >= 2)
    results.push({ id: 'search', icon: 'search', name: t('panel.searchMessagesFor', { query: query.trim() }), trail: '/search', open: () => { onClose(); navigate({ to: '/search', search: { q: query.trim() } }); } });
  const index = results.length ? Math.min(active, results.length - 1) : 0;
  const move = (delta: number) => setActive((index + delta + results.length) % Math.max(1, results.length));

  useShortcut('search.next', () => move(1), { priority: 10 });
  useShortcut('search.prev', () => move(-1), { priority: 10 });

  const submit = async () => {
    const link = PERMALINK.exec(query.trim());
    if (link) {
      setNotice(t('panel.openingMessage'));
      try {
        const found = await invoke<{ found: boolean; conversation_id: string; message_id: string }>('resolve_message_permalink', {
          conversationId: link[1],
          messageId: link[2],
        });
        if (found?.found) {
          // The message opens in its channel when a group holds the conversation, else as a
          // direct conversation; the page jumps to it from the "message" parameter.
          const group = groups.find((g) => g.channels.some((c) => c.id === found.conversation_id));
          onClose();
          void navigate({
            to: group ? `/groups/${group.id}/channels/${found.conversation_id}` : `/dms/${found.conversation_id}`,
            search: { message: found.message_id },
          });
          return;
        }
      } catch {
        /* counts as not found */
      }
      setNotice(t('panel.messageMissing'));
      return;
    }
    results[index]?.open();
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown' || (e.key === 'Tab' && !e.shiftKey)) move(1);
    else if (e.key === 'ArrowUp' || (e.key === 'Tab' && e.shiftKey)) move(-1);
    else if (e.key === 'Enter') void submit();
    else if (e.key === 'Escape') onClose();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div className="switcher-backdrop" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="switcher" role="dialog" aria-modal="true" data-testid="quick-switcher">
        <div className="switcher-input-row">
          <Icon name="search" />
          <input
            autoFocus
            value={query}
            placeholder={t('panel.placeholder')}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(0);
              setNotice(null);
            }}
            onKeyDown={onKeyDown}
          />
        </div>
        {notice && <div className="switcher-notice">{notice}</div>}
        <ul className="switcher-results" role="listbox">
          {results.length === 0 && <li className="switcher-empty">{t('panel.noResults')}</li>}
          {results.map((item, i) => (
            <li
              key={item.id}
              role="option"
              aria-selected={i === index}
              className={i === index ? 'is-active' : undefined}
              onMouseEnter={() => setActive(i)}
              onClick={() => item.open()}
            >
              <Icon name={item.icon} size={14} />
              <bdi className="switcher-name">{item.name}</bdi>
              <span className="switcher-trail">{item.trail}</span>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
