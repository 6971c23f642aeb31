// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { conversationInPath, groupInPath, panelOperations, rightPanelKind, type PanelContext } from './rightPanel';

const base: PanelContext = { open: true, search: {}, pathname: '/dms/dm-1', conversationPeers: ['u-ada'], callWithDm: false };

describe('right panel', () => {
  it.each([
    ['closed', { open: false, search: { thread: 't' } }, 'none'],
    ['a thread in a conversation', { search: { thread: 't', pins: '1' } }, 'thread'],
    ['a thread outside a conversation falls through', { pathname: '/settings', search: { thread: 't' } }, 'members'],
    ['pins', { search: { pins: '1', safety: 'u-ada' } }, 'pins'],
    ['safety for a peer of the conversation', { search: { safety: 'u-ada' } }, 'safety'],
    ['safety for a stranger shows members', { search: { safety: 'u-eve' } }, 'members'],
    ['safety in a channel shows members', { pathname: '/groups/g/channels/c', search: { safety: 'u-ada' } }, 'members'],
    ['a call with a direct conversation', { pathname: '/call/c1', callWithDm: true }, 'dm'],
    ['nothing special', {}, 'members'],
  ] as const)('%s', (_what, change, kind) => {
    expect(rightPanelKind({ ...base, ...change } as PanelContext)).toBe(kind);
  });

  it.each([
    ['/groups/g/channels/c', { kind: 'channel', id: 'c' }],
    ['/groups/g/channels/new', null],
    ['/dms/dm-1', { kind: 'dm', id: 'dm-1' }],
    ['/dms/requests', null],
    ['/dms/dm-1/settings', null],
  ])('%s shows conversation %o', (path, conversation) => {
    expect(conversationInPath(path)).toEqual(conversation);
  });

  it.each([
    ['/groups/g-eng', 'g-eng'],
    ['/groups/g%20x/members', 'g x'],
    ['/groups/g-eng/voice/c-standup', 'g-eng'],
    ['/groups/new', null],
    ['/groups/search', null],
    ['/groups', null],
    ['/dms/dm-1', null],
  ])('%s belongs to group %s', (path, group) => {
    expect(groupInPath(path)).toBe(group);
  });

  it('toggles pins off without touching the open state, and on clearing thread and safety', () => {
    expect(panelOperations.togglePins(true)).toEqual([null, { pins: undefined }]);
    expect(panelOperations.togglePins(false)).toEqual([true, { pins: '1', thread: undefined, safety: undefined }]);
    expect(panelOperations.setPanel('none')[0]).toBe(false);
  });
});
