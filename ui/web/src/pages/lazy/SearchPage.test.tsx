import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { prepareDom } from '../../auth/screenTesting';
import { mountPage, settleAll, signIn, unmountPagesAfterEach } from '../../groups/pageTesting';
import { showIn, showInEnglish } from '../../i18n/languageTesting';
import SearchPage from './SearchPage';

beforeAll(prepareDom);

unmountPagesAfterEach();

const hit = {
  message_id: 'm-9', conversation_id: 'c-general', conversation_kind: 'channel', conversation_name: 'general',
  group_id: 'g-eng', group_name: 'Engineering', sender_id: 'u-ada', sender_username: 'ada', sender_display_name: 'Ada',
  thread_id: null, has_attachment: false, has_link: false, content: 'the meeting notes are up',
  sent_at: '2026-01-07T09:30:00+00:00', snippet: { text: 'the meeting notes are up', highlights: [[4, 11]] },
};

describe('how long messages are kept, in each language’s plural forms', () => {
  afterEach(() => act(() => showInEnglish()));

  // Each row: the retention in days the search reports, and the footer's line for it; a
  // retention of 0 keeps messages for ever and names no days.
  it.each([
    ['en', 0, null],
    ['en', 1, 'Messages are kept for 1 day.'],
    ['en', 2, 'Messages are kept for 2 days.'],
    ['en', 5, 'Messages are kept for 5 days.'],
    ['en', 21, 'Messages are kept for 21 days.'],
    ['ru', 1, 'Сообщения хранятся 1 день.'],
    ['ru', 2, 'Сообщения хранятся 2 дня.'],
    ['ru', 5, 'Сообщения хранятся 5 дней.'],
    ['ru', 21, 'Сообщения хранятся 21 день.'],
    ['ar', 1, 'تُحفظ الرسائل لمدة يوم واحد.'],
    ['ar', 2, 'تُحفظ الرسائل لمدة يومين.'],
    ['ar', 5, 'تُحفظ الرسائل لمدة 5 أيام.'],
    ['ar', 21, 'تُحفظ الرسائل لمدة 21 يومًا.'],
  ])('%s: kept for %i days', async (code, days, line) => {
    signIn('U');
    const corpus = { message_count: 10, earliest_sent_at: null, retention_days: days, indexing: false };
    const page = await mountPage(() => <SearchPage title="Search" />, '/search', '/search?q=meeting', {
      search_messages: { results: [hit], total: 1, next_cursor: null, sort: 'relevant', corpus },
    });
    await act(() => showIn(code));
    await settleAll();
    const footer = [...page.host.querySelectorAll('.search-corpus p')].map((p) => p.textContent);
    expect(footer.slice(1)).toEqual(line === null ? [] : [line]);
  });
});
