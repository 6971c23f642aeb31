// The account's whole security log, filtered by kind, 25 events a page, older pages loaded
// on demand or when the load button comes near the visible area.
import { keepPreviousData, useInfiniteQuery } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { appStore } from '../../state/appStore';
import { SecurityEventRows } from '../SecurityEventRows';
import { EVENT_FILTERS, EVENT_PAGE_SIZE, filterKinds, type EventFilter, type SecurityEventsPage } from '../securityEvents';

function SecurityEventsPageView({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const userId = appStore.currentUser?.id ?? null;
  const [filter, setFilter] = useState<EventFilter>('all');
  const query = useInfiniteQuery({
    queryKey: ['security-events', 'pages', userId, filter],
    enabled: userId !== null,
    staleTime: 30_000,
    initialPageParam: null as SecurityEventsPage['next_cursor'],
    queryFn: ({ pageParam }) =>
      invoke<SecurityEventsPage>('list_security_events', {
        userId: userId!,
        limit: EVENT_PAGE_SIZE,
        before: pageParam,
        kinds: filterKinds(filter),
      }),
    getNextPageParam: (last) => last.next_cursor,
    placeholderData: keepPreviousData,
  });
  const events = query.data?.pages.flatMap((p) => p.events) ?? [];
  const switching = query.isPlaceholderData;

  const more = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const button = more.current;
    if (!button || typeof IntersectionObserver === 'undefined') return;
    const watcher = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting) && !query.isFetchingNextPage) void query.fetchNextPage();
      },
      { rootMargin: '200px' },
    );
    watcher.observe(button);
    return () => watcher.disconnect();
  });

  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="security-events-page">
        <p>{t('securityEvents.description')}</p>
        <div className="event-filters" role="group">
          {EVENT_FILTERS.map((f) => (
            <Button key={f} variant={f === filter ? 'primary' : 'secondary'} aria-pressed={f === filter} onClick={() => setFilter(f)}>
              {t(`securityEvents.filters.${f}`)}
            </Button>
          ))}
        </div>
        {query.isPending ? (
          <p className="muted">{t('common:loading')}</p>
        ) : query.isError && !query.data ? (
          <p className="error">{errorMessage(query.error, t('securityEvents.failed'))}</p>
        ) : events.length === 0 && !switching ? (
          <p className="muted" data-testid="no-events">
            {t(filter === 'all' ? 'securityEvents.none' : 'securityEvents.noneOfType')}
          </p>
        ) : (
          <div style={switching ? { opacity: 0.5 } : undefined}>
            <SecurityEventRows events={events} />
          </div>
        )}
        {!switching && query.hasNextPage && (
          <div ref={more}>
            <Button
              variant="ghost"
              loading={query.isFetchingNextPage}
              loadingText={t('common:loading')}
              onClick={() => void query.fetchNextPage()}
            >
              {t('securityEvents.loadOlder')}
            </Button>
          </div>
        )}
      </div>
    </PageFrame>
  );
}

export default observer(SecurityEventsPageView);
