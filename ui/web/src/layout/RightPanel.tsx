// The right panel beside the page: what it shows follows the open state, the root search
// parameters and the path; its footer closes it.
import { useRouterState, useSearch } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { lazy, Suspense, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { targetOfPath } from '../conversation/pathTarget';
import { useDmConversations } from '../queries';
import type { RootSearch } from '../router/routes';
import { appStore } from '../state/appStore';
import { layoutStore, maxPanelWidth } from '../state/layoutStore';
import { PanelHandle } from './PanelHandle';
import { callCounterpart, conversationInPath, groupInPath, rightPanelKind, twoPersonConversationWith, type PanelKind } from './rightPanel';
import { shortcutLabel } from './shortcuts';
import { useRightPanel } from './useRightPanel';

// The conversation panels come with the conversation view's code, loaded when first shown.
const panels = () => import('../conversation/ConversationPanels');
const ConversationPanel = lazy(() => panels().then((m) => ({ default: m.ConversationPanel })));
const GroupPeoplePanel = lazy(() => panels().then((m) => ({ default: m.GroupPeoplePanel })));
const DirectPeersPanel = lazy(() => panels().then((m) => ({ default: m.DirectPeersPanel })));
const DirectChatPanel = lazy(() => panels().then((m) => ({ default: m.DirectChatPanel })));

const PANEL_TITLE: Record<PanelKind, string> = {
  thread: 'rightPanel.thread',
  pins: 'rightPanel.pins',
  safety: 'rightPanel.details',
  dm: 'rightPanel.chat',
  members: 'rightPanel.details',
  none: 'rightPanel.details',
};
const PANEL_CLOSE_LABEL: Record<PanelKind, string> = {
  thread: 'rightPanel.closeThread',
  pins: 'rightPanel.closeDetails',
  safety: 'rightPanel.closeDetails',
  dm: 'rightPanel.closeChat',
  members: 'rightPanel.closeDetails',
  none: 'rightPanel.closeDetails',
};

/** What the panel shows for its kind beside the page: a conversation's thread, pins, details
 * or one peer's safety number; in a call, the direct conversation with the other side; a
 * group's online members; elsewhere the online peers of direct messages. */
function PanelBody({ kind, pathname, callConversationId }: { kind: PanelKind; pathname: string; callConversationId: string | null }) {
  const threadId = useRouterState({ select: (s) => (s.location.search as RootSearch).thread });
  const safetyPeer = useRouterState({ select: (s) => (s.location.search as RootSearch).safety });
  const target = targetOfPath(pathname);
  if (kind === 'dm' && callConversationId) return <DirectChatPanel conversationId={callConversationId} />;
  if (target && kind !== 'none' && kind !== 'dm') return <ConversationPanel kind={kind} target={target} threadId={threadId} safetyPeer={safetyPeer} />;
  // Without a conversation of its own, any other kind is the members view.
  const groupId = groupInPath(pathname);
  if (groupId) return <GroupPeoplePanel groupId={groupId} />;
  return <DirectPeersPanel />;
}

/** The right panel, when it is open: its resize handle, heading, body and closing footer. */
export const RightPanel = observer(function RightPanel() {
  const { t } = useTranslation('nav');
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const search = useSearch({ strict: false }) as RootSearch;
  const panel = useRightPanel();
  const [preview, setPreview] = useState<number | null>(null);
  const userId = appStore.currentUser?.id ?? null;
  const dms = useDmConversations(userId ?? undefined).data ?? [];
  const conversation = conversationInPath(pathname);
  const dm = conversation?.kind === 'dm' ? dms.find((d) => d.id === conversation.id) : undefined;
  const callDm = twoPersonConversationWith(dms, userId, callCounterpart(pathname, appStore.voiceState, appStore.outgoingCall));
  const kind = rightPanelKind({
    open: panel.open,
    search,
    pathname,
    conversationPeers: dm ? dm.members.map((m) => m.user_id).filter((id) => id !== userId) : null,
    callWithDm: callDm !== undefined,
  });
  if (kind === 'none') return null;
  const width = preview ?? layoutStore.rightPanelWidth;
  const shortcut = shortcutLabel('app.toggleRightPanel');
  return (
    <aside
      className="right-panel"
      style={width ? { width } : undefined}
      ref={(el) => {
        if (el) layoutStore.setMeasured('right', el.offsetWidth);
      }}
    >
      <PanelHandle
        side="start"
        label={t('rightPanel.resize')}
        maxWidth={() => maxPanelWidth(window.innerWidth, layoutStore.sidebarWidth ?? layoutStore.sidebarMeasured)}
        onPreview={setPreview}
        onCommit={(px) => layoutStore.setRightPanelWidth(px)}
        onClose={() => panel.setPanel('none')}
        onReset={() => layoutStore.setRightPanelWidth(null)}
      />
      <div className="right-panel-content" data-testid="right-panel" data-kind={kind}>
        <div className="right-panel-heading">{t(kind === 'members' ? 'rightPanel.members' : PANEL_TITLE[kind])}</div>
        <Suspense fallback={null}>
          <PanelBody kind={kind} pathname={pathname} callConversationId={callDm?.id ?? null} />
        </Suspense>
      </div>
      <button type="button" className="panel-close-row" aria-label={t(PANEL_CLOSE_LABEL[kind], { shortcut })} onClick={() => panel.setPanel('none')}>
        {t(PANEL_TITLE[kind])} <kbd>{shortcut}</kbd>
      </button>
    </aside>
  );
});
