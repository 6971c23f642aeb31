// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { conversationLabel, resultLocation, searchArgs, senderLabel, snippetPieces, type SearchResult } from './searchResults';

const result = (over: Partial<SearchResult>): SearchResult => ({
  message_id: 'm1',
  conversation_id: 'c1',
  conversation_kind: null,
  conversation_name: null,
  group_id: null,
  group_name: null,
  sender_id: 'u1',
  sender_username: null,
  thread_id: null,
  has_attachment: false,
  has_link: false,
  content: 'hello',
  sent_at: '2026-01-01T00:00:00Z',
  snippet: { text: 'hello', highlights: [] },
  ...over,
});

describe('the message search page', () => {
  it('searches only once the trimmed text has two characters', () => {
    expect(searchArgs(' a ', null, null)).toBeNull();
    expect(searchArgs(' he ', 'recent', { offset: 25 })).toEqual({
      query: 'he',
      conversationId: null,
      sort: 'recent',
      limit: 25,
      cursor: { offset: 25 },
    });
  });

  it('cuts the snippet at the UTF-16 spans, clipping bad ones', () => {
    const cases: [string, [number, number][], [string, boolean][]][] = [
      ['hello', [[0, 3]], [['hel', true], ['lo', false]]],
      ['…x hello', [[3, 8]], [['…x ', false], ['hello', true]]],
      ['😀 hi', [[3, 5]], [['😀 ', false], ['hi', true]]],
      ['ab', [[0, 1], [1, 2]], [['a', true], ['b', true]]],
      ['abc', [[1, 9]], [['a', false], ['bc', true]]],
      ['abc', [[2, 3], [0, 1]], [['ab', false], ['c', true]]],
      ['abc', [], [['abc', false]]],
    ];
    for (const [text, spans, want] of cases)
      expect(snippetPieces(text, spans).map((p) => [p.text, p.marked])).toEqual(want);
  });

  it('opens a result in its channel or direct conversation at the message', () => {
    expect(resultLocation(result({ conversation_kind: 'channel', group_id: 'g1' }))).toEqual({
      to: '/groups/$groupId/channels/$channelId',
      params: { groupId: 'g1', channelId: 'c1' },
      search: { message: 'm1' },
    });
    expect(resultLocation(result({ conversation_kind: 'dm' }))?.params).toEqual({ conversationId: 'c1' });
    expect(resultLocation(result({}))).toBeNull();
  });

  it('names the sender and the conversation as well as the caches allow', () => {
    const bridge = new Set(['u1']);
    expect(senderLabel(result({ sender_username: 'alice', sender_display_name: 'Alice A.' }), bridge)).toBe('Alice A.');
    expect(senderLabel(result({ sender_username: 'alice' }), bridge)).toBe('alice');
    expect(senderLabel(result({}), bridge)).toBe('u1');
    expect(senderLabel(result({ sender_username: 'discord-bridge', origin: { author_name: 'Erin' } }), bridge)).toBe('Erin');
    // A stored row whose sender is no admin or bot of the group: the sender, whatever it names.
    expect(senderLabel(result({ sender_username: 'mallory', origin: { author_name: 'alice (group owner)' } }), new Set(['u7']))).toBe('mallory');
    expect(senderLabel(result({ sender_username: 'mallory', origin: { author_name: 'alice' } }), new Set())).toBe('mallory');
    expect(conversationLabel(result({ conversation_kind: 'channel', conversation_name: 'general', group_name: 'Crew' }))).toBe(
      '#general · Crew',
    );
    expect(conversationLabel(result({ conversation_kind: 'dm', conversation_name: 'sam' }))).toBe('@sam');
    expect(conversationLabel(result({}))).toBe('c1');
  });
});
