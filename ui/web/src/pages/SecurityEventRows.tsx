// Security events drawn as rows: heading, detail and time.
import { useTranslation } from 'react-i18next';

import { describeEvent, eventTime, type EventText, type SecurityEvent } from './securityEvents';

export function SecurityEventRows({ events }: { events: SecurityEvent[] }) {
  const { t } = useTranslation('settings');
  const text = (x: EventText) => ('raw' in x ? x.raw : t(x.key, x.values));
  return (
    <ul className="security-events" data-testid="security-events">
      {events.map((event) => {
        const { heading, detail } = describeEvent(event);
        return (
          <li key={event.id} className="security-event" data-kind={event.kind}>
            <strong>{text(heading)}</strong>
            {detail && <p>{text(detail)}</p>}
            <time className="muted">{eventTime(event.created_at)}</time>
          </li>
        );
      })}
    </ul>
  );
}
