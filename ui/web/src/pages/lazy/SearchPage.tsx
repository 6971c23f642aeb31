// Search of the messages this device holds: the words never leave it. Results come newest
// first or best match first, 25 at a time, each naming its conversation and sender with the
// typed words marked in its snippet; a click opens the message in its conversation.
import { keepPreviousData, useInfiniteQuery } from '@tanstack/react-query';
import { useNavigate, useSearch } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { originCarriersOf } from '../../groups/model';
import { useGroupMembers } from '../../groups/queries';
import type { RootSearch } from '../../router/routes';
import { appStore } from '../../state/appStore';
import {
  conversationLabel,
  resultLocation,
  searchArgs,
  senderLabel,
  snippetPieces,
  type SearchPage as Page,
  type SearchResult,
  type SearchSort,
} from '../../search/searchResults';
import { currentLanguage } from '../../i18n/i18n';

function ResultRow({ result }: { result: SearchResult }) {
  const navigate = useNavigate();
  // One read per group, shared by its results and its pages.
  const members = useGroupMembers(result.group_id ?? '', result.group_id ? appStore.currentUser?.id : undefined).data;
  const target = resultLocation(result);
  const open = () => {
    if (target) void navigate({ to: target.to, params: target.params, search: target.search } as never);
  };
  return (
    <li className="search-result" data-testid="search-result">
      <button type="button" className="search-result-open" onClick={open} disabled={!target}>
        <span className="search-result-where">{conversationLabel(result)}</span>
        <span className="search-result-who">{senderLabel(result, originCarriersOf(members))}</span>
        <time className="search-result-when" dateTime={result.sent_at}>
          {new Date(result.sent_at).toLocaleString(currentLanguage())}
        </time>
        <span className="search-result-snippet">
          {snippetPieces(result.snippet.text, result.snippet.highlights).map((piece, i) =>
            piece.marked ? <mark key={i}>{piece.text}</mark> : <span key={i}>{piece.text}</span>,
          )}
        </span>
      </button>
    </li>
  );
}

function SearchPageView({ title }: { title: string }) {
  const { t } = useTranslation('search');
  // A query handed over in the address (the quick switcher's "Search messages for …") is the
  // field's text and is searched at once, also when the page is already open.
  const asked = (useSearch({ strict: false }) as RootSearch).q ?? '';
  const [text, setText] = useState(asked);
  const [typed, setTyped] = useState(asked);
  const [sort, setSort] = useState<SearchSort | null>(null);
  useEffect(() => {
    if (!asked) return;
    setText(asked);
    setTyped(asked);
  }, [asked]);
  useEffect(() => {
    const timer = setTimeout(() => setTyped(text), 250);
    return () => clearTimeout(timer);
  }, [text]);
  const firstArgs = searchArgs(typed, sort, null);
  const query = useInfiniteQuery({
    queryKey: ['search', 'messages', firstArgs?.query ?? null, sort],
    enabled: firstArgs !== null,
    initialPageParam: null as Page['next_cursor'],
    queryFn: ({ pageParam }) => invoke<Page>('search_messages', searchArgs(typed, sort, pageParam)!),
    getNextPageParam: (last) => last.next_cursor,
    placeholderData: keepPreviousData,
  });
  const pages = query.data?.pages ?? [];
  const results = pages.flatMap((p) => p.results);
  const first = pages[0];
  const shownSort = sort ?? first?.sort ?? 'relevant';

  return (
    <PageFrame title={title}>
      <div className="search-page" data-testid="search-page">
        <input
          type="search"
          className="search-input"
          aria-label={t('placeholder')}
          placeholder={t('placeholder')}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="search-sort" role="group">
          {(['relevant', 'recent'] as const).map((s) => (
            <Button key={s} variant={s === shownSort ? 'primary' : 'secondary'} aria-pressed={s === shownSort} onClick={() => setSort(s)}>
              {t(s === 'recent' ? 'sortRecent' : 'sortRelevant')}
            </Button>
          ))}
        </div>
        {firstArgs === null ? (
          <p className="muted">{t('tooShort')}</p>
        ) : query.isPending ? (
          <p className="muted">{t('common:loading')}</p>
        ) : query.isError && !query.data ? (
          <p className="error">{errorMessage(query.error, t('failed'))}</p>
        ) : (
          <>
            <p className="muted" data-testid="search-total">
              {results.length === 0 ? t('none') : t('total', { count: first?.total ?? 0 })}
            </p>
            <ul className="search-results">
              {results.map((r) => (
                <ResultRow key={r.message_id} result={r} />
              ))}
            </ul>
            {query.hasNextPage && (
              <Button variant="ghost" loading={query.isFetchingNextPage} onClick={() => void query.fetchNextPage()}>
                {t('loadMore')}
              </Button>
            )}
            {first && (
              <footer className="search-corpus muted">
                <p>
                  {first.corpus.earliest_sent_at
                    ? t('corpusSince', {
                        count: first.corpus.message_count,
                        date: new Date(first.corpus.earliest_sent_at).toLocaleDateString(currentLanguage()),
                      })
                    : t('corpus', { count: first.corpus.message_count })}
                </p>
                {first.corpus.indexing && <p>{t('indexing')}</p>}
                {first.corpus.retention_days > 0 && <p>{t('retention', { count: first.corpus.retention_days })}</p>}
              </footer>
            )}
          </>
        )}
      </div>
    </PageFrame>
  );
}

export default observer(SearchPageView);
