// Formatted message text as React elements. Everything from outside is text: links show their
// address and open only through the shell's opener, mentions are chips, custom emoji show
// their shortcode until their image resolves.
import { memo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { shellOpen } from '../bridge/bridge';
import { splitRuns, type Run } from './links';
import { parseMessageFormat, type FormatNode } from './markup';
import { CustomEmojiImage } from './CustomEmojiImage';

export interface MentionContext {
  /** Lower-cased names that become chips. */
  mentionable: ReadonlySet<string>;
  /** Lower-cased names that mean the viewer ("all" among them). */
  highlighted: ReadonlySet<string>;
  bots: ReadonlySet<string>;
  /** Opens a message link inside the program. */
  onPermalink?: (link: string) => void;
}

/** The mark after a bot's mention, in the reader's language like the bot mark beside its name. */
function BotChip() {
  const { t } = useTranslation('chat');
  return <span className="badge badge-bot">{t('row.bot')}</span>;
}

const openLink = (href: string) => shellOpen(href).catch((e) => console.warn('[links] open failed', e));

function renderRun(run: Run, i: number, ctx: MentionContext): ReactNode {
  switch (run.kind) {
    case 'text':
      return run.text;
    case 'link':
      return (
        <a
          key={i}
          className="message-link"
          role="link"
          tabIndex={0}
          title={run.href}
          onClick={(e) => {
            e.preventDefault();
            void openLink(run.href);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void openLink(run.href);
          }}
        >
          {run.text}
        </a>
      );
    case 'permalink':
      return (
        <a key={i} className="message-link" role="link" tabIndex={0} onClick={() => ctx.onPermalink?.(run.text)} onKeyDown={(e) => e.key === 'Enter' && ctx.onPermalink?.(run.text)}>
          {run.text}
        </a>
      );
    case 'mention':
      return (
        <span key={i} className={`mention${ctx.highlighted.has(run.name) ? ' mention-self' : ''}`}>
          {run.text}
          {ctx.bots.has(run.name) && <BotChip />}
        </span>
      );
    case 'emoji':
      return <CustomEmojiImage key={i} shortcode={run.shortcode} hash={run.hash} />;
  }
}

function renderNodes(nodes: FormatNode[], ctx: MentionContext, prefix: string): ReactNode[] {
  return nodes.map((n, i) => {
    const key = `${prefix}${i}`;
    switch (n.type) {
      case 'text':
        return <span key={key}>{splitRuns(n.text, ctx.mentionable).map((r, j) => renderRun(r, j, ctx))}</span>;
      case 'bold':
        return <strong key={key}>{renderNodes(n.children, ctx, `${key}.`)}</strong>;
      case 'italic':
        return <em key={key}>{renderNodes(n.children, ctx, `${key}.`)}</em>;
      case 'underline':
        return <u key={key}>{renderNodes(n.children, ctx, `${key}.`)}</u>;
      case 'strike':
        return <s key={key}>{renderNodes(n.children, ctx, `${key}.`)}</s>;
      case 'inlineCode':
        return (
          <code key={key} className="inline-code">
            {n.text}
          </code>
        );
      case 'code':
        return (
          <pre key={key} className="code-block" data-language={n.language}>
            <code>{n.text}</code>
          </pre>
        );
    }
  });
}

/** Copying the whole formatted message copies what was typed. */
function copySource(e: React.ClipboardEvent<HTMLDivElement>, source: string) {
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed) return;
  const whole = selection.toString().replace(/\s+/g, '') === (e.currentTarget.textContent ?? '').replace(/\s+/g, '');
  if (!whole) return;
  e.preventDefault();
  e.clipboardData.setData('text/plain', source);
}

export const MessageText = memo(function MessageText({ text, ctx }: { text: string; ctx: MentionContext }) {
  return (
    <div className="message-text" dir="auto" onCopy={(e) => copySource(e, text)}>
      {renderNodes(parseMessageFormat(text), ctx, '')}
    </div>
  );
});
