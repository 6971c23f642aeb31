// "/saved": the messages the user saved on this device, newest first, across every
// conversation. Pressing one opens it in its conversation, highlighted, when this device
// still holds it; one it no longer holds stays listed with a notice instead of its text.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { KeyboardList } from '../../components/KeyboardList';
import { PageFrame } from '../../components/PageFrame';
import { openMessage } from '../../conversation/openMessage';
import { useDmConversations, useGroupsWithChannels } from '../../queries';
import { conversationLabels } from '../../realtime/handler';
import { BOOKMARKS_KEY, SAVED_KEY, SAVED_STALE_MS, listSaved, relativeAge, savedText, unsave, type SavedItem } from '../../saved/model';
import { appStore } from '../../state/appStore';

function SavedPage({ title }: { title: string }) {
  const { t } = useTranslation('saved');
  const qc = useQueryClient();
  const navigate = useNavigate();
  const viewerId = appStore.currentUser?.id;
  const saved = useQuery({ queryKey: SAVED_KEY, staleTime: SAVED_STALE_MS, queryFn: listSaved });
  const groups = useGroupsWithChannels(viewerId);
  const dms = useDmConversations(viewerId);
  const [missing, setMissing] = useState(false);
  const [unsaving, setUnsaving] = useState<string | null>(null);

  const labels = useMemo(() => conversationLabels(groups.data ?? [], dms.data ?? [], viewerId ?? null), [groups.data, dms.data, viewerId]);
  const names = useMemo(() => {
    const byId = new Map<string, string>();
    for (const dm of dms.data ?? []) for (const m of dm.members) byId.set(m.user_id, m.username || m.user_id);
    return byId;
  }, [dms.data]);

  const open = async (item: SavedItem) => {
    setMissing(false);
    const found = await openMessage(qc, viewerId, navigate as never, item.conversation_id, item.message_id);
    if (!found) setMissing(true);
  };
  const remove = (item: SavedItem) => {
    setUnsaving(item.message_id);
    unsave(item.message_id)
      .then(() => qc.invalidateQueries({ queryKey: BOOKMARKS_KEY }))
      .catch((e) => console.error('[saved] unsave failed:', e))
      .finally(() => setUnsaving(null));
  };
  const age = (item: SavedItem) => {
    const a = relativeAge(item.saved_at, Date.now());
    return a ? t(`age.${a.unit}`, { count: a.count }) : '';
  };

  return (
    <PageFrame title={title}>
      <div className="saved-page" data-testid="saved-page">
        {missing && (
          <p className="saved-missing" role="status">
            {t('notOnDevice')}
          </p>
        )}
        <KeyboardList
          items={saved.data ?? []}
          loading={saved.isPending}
          label={t('list')}
          emptyLabel={t('empty')}
          itemKey={(item) => item.message_id}
          onEnter={(item) => void open(item)}
          onClick={(item) => void open(item)}
          renderRow={(item) => {
            const sender = item.sender_id ? names.get(item.sender_id) : undefined;
            const text = savedText(item.content);
            return (
              <span className="saved-row" data-testid="saved-row">
                <span className="saved-where">{labels.get(item.conversation_id) ?? t('conversation')}</span>
                {sender && <span className="saved-who">{sender}</span>}
                {item.available ? <span className="saved-text">{text || t('noText')}</span> : <em className="saved-text">{t('notOnDevice')}</em>}
              </span>
            );
          }}
          trailing={(item) => <span className="saved-age">{age(item)}</span>}
          controls={(item) => [
            {
              id: 'unsave',
              render: ({ ref, tabIndex }) => (
                <button
                  ref={ref as (el: HTMLButtonElement | null) => void}
                  tabIndex={tabIndex}
                  type="button"
                  className="btn btn-xs btn-secondary"
                  disabled={unsaving !== null}
                  onClick={(e) => {
                    e.stopPropagation();
                    remove(item);
                  }}
                >
                  {t('unsave')}
                </button>
              ),
            },
          ]}
        />
      </div>
    </PageFrame>
  );
}

export default observer(SavedPage);
