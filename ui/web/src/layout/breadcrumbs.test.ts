// @vitest-environment node
import { expect, it } from 'vitest';

import { breadcrumbsFor } from './breadcrumbs';

const look = {
  t: (k: string) => k.replace('crumbs.', ''),
  groupName: (id: string) => (id === 'g1' ? 'Engineering' : undefined),
  channelName: (_g: string, c: string) => (c === 'c1' ? 'general' : undefined),
  dmName: (id: string) => (id === 'd1' ? 'alice' : undefined),
};

it.each([
  ['/', ['home']],
  ['/groups/g1/channels/c1/rename', ['home', 'groups', 'Engineering', '#general', 'rename']],
  ['/groups/g1/bots/b1/add-host', ['home', 'groups', 'Engineering', 'bots', 'bot', 'addHost']],
  ['/groups/g1/members/u1/kick', ['home', 'groups', 'Engineering', 'members', 'removeMember']],
  ['/dms/d1/settings', ['home', 'dms', '@alice', 'conversationSettings']],
  ['/preferences/language', ['home', 'account', 'preferences', 'language']],
  ['/security/change-pin', ['home', 'account', 'security', 'changePin']],
  ['/open-source/%40scope%2Fpkg', ['home', 'account', 'openSource', '@scope/pkg']],
  ['/vault', ['home', 'vault']],
  ['/invite/tok', ['home', 'joinGroup']],
])('%s', (path, labels) => {
  expect(breadcrumbsFor(path, look).map((c) => c.label)).toEqual(labels);
});
