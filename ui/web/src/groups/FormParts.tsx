// The pieces the group and channel pages are made of: labelled fields, switches, the form
// error line and the confirmation page.
import { useId, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../i18n/Trans';
import { Button } from '../components/Button';
import { slugify } from './model';
import { PageFrame } from '../components/PageFrame';
import { errorMessage } from '../errors/describeError';

// A field's text replaced by work that finished after the user went on typing (a send that
// clears the field, an answer that fills it) must not throw away what was typed meanwhile:
// the replacement lands only while the field still holds the text the work started from.
export function replaceIfUnchanged(startedFrom: string, next: string): (now: string) => string {
  return (now) => (now === startedFrom ? next : now);
}

export function Field({
  label,
  value,
  onChange,
  placeholder,
  description,
  lines,
  maxLength,
  name,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  description?: string;
  lines?: number;
  maxLength?: number;
  name: string;
}) {
  const id = useId();
  return (
    <div className="group-field" data-field={name}>
      <label className="form-label" htmlFor={id}>
        {label}
      </label>
      {lines ? (
        <textarea id={id} name={name} rows={lines} value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
      ) : (
        <input id={id} name={name} value={value} placeholder={placeholder} maxLength={maxLength} onChange={(e) => onChange(e.target.value)} />
      )}
      {description && <span className="form-hint">{description}</span>}
    </div>
  );
}

// The name, slug and description a new group or channel starts with. The slug follows the
// name until the user types one of their own.
export type NewEntryText = { name: string; slug: string; slugEdited: boolean; description: string };

export function useNewEntryText() {
  const [text, setText] = useState<NewEntryText>({ name: '', slug: '', slugEdited: false, description: '' });
  return [text, setText] as const;
}

export function NewEntryFields({
  text,
  onChange,
  nameLabel,
  namePlaceholder,
  slugPlaceholder,
  slugDescription,
  descriptionLines,
}: {
  text: NewEntryText;
  onChange: (next: NewEntryText) => void;
  nameLabel: string;
  namePlaceholder: string;
  slugPlaceholder: string;
  slugDescription?: string;
  descriptionLines: number;
}) {
  const { t } = useTranslation('channels');
  return (
    <>
      <Field
        name="name"
        label={nameLabel}
        placeholder={namePlaceholder}
        value={text.name}
        onChange={(v) => onChange({ ...text, name: v, slug: text.slugEdited ? text.slug : slugify(v) })}
      />
      <Field
        name="slug"
        label={t('form.slug')}
        placeholder={slugPlaceholder}
        description={slugDescription}
        value={text.slugEdited ? text.slug : slugify(text.name)}
        onChange={(v) => onChange({ ...text, slugEdited: true, slug: v.toLowerCase() })}
      />
      <Field
        name="description"
        label={t('form.description')}
        placeholder={t('form.descriptionPlaceholder')}
        lines={descriptionLines}
        value={text.description}
        onChange={(v) => onChange({ ...text, description: v })}
      />
    </>
  );
}

/** A labelled switch; `tag` is a short mark drawn on the label's line (a channel that is new, say). */
export function Switch({
  label,
  description,
  tag,
  checked,
  onChange,
  disabled,
  name,
}: {
  label: string;
  description?: string;
  tag?: ReactNode;
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  name: string;
}) {
  return (
    <label className="group-switch" data-field={name}>
      <input type="checkbox" role="switch" name={name} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span className="group-switch-text">
        <span className="group-switch-label">
          <span className="form-label">{label}</span>
          {tag}
        </span>
        {description && <span className="form-hint">{description}</span>}
      </span>
    </label>
  );
}

export function FormError({ message }: { message: string | null }) {
  if (!message) return null;
  return (
    <p className="danger group-form-error" role="alert" data-testid="form-error">
      {message}
    </p>
  );
}

/** A page with one line of text: the signed-out and not-found states of the group pages. */
export function MessagePage({ title, message, children }: { title: string; message: string; children?: ReactNode }) {
  return (
    <PageFrame title={title}>
      <div className="form-page" data-testid="page-message">
        <p>{message}</p>
        {children}
      </div>
    </PageFrame>
  );
}

/** The failure text of a command, else the page's fallback. */
export function failureText(e: unknown, fallback: string): string {
  return errorMessage(e, fallback);
}

/**
 * A confirmation page: the question with the affected name in bold, a consequence, a danger
 * button with its busy text and a cancel; a failure shows under the question and the page stays.
 */
export function ConfirmPage({
  title,
  ns = 'channels',
  questionKey,
  values,
  consequence,
  confirm,
  busyText,
  fallback,
  onConfirm,
  onCancel,
}: {
  title: string;
  ns?: string;
  questionKey: string;
  values: Record<string, string>;
  consequence: string;
  confirm: string;
  busyText: string;
  fallback: string;
  onConfirm: () => Promise<void>;
  onCancel: () => void;
}) {
  const { t } = useTranslation(ns);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      await onConfirm();
    } catch (e) {
      setError(failureText(e, fallback));
      setBusy(false);
    }
  };
  return (
    <PageFrame title={title}>
      <div className="form-page group-confirm" data-testid="confirm-page">
        <p className="group-confirm-question">
          <Trans t={t} i18nKey={questionKey} values={values} components={{ strong: <strong /> }} />
        </p>
        <FormError message={error} />
        <p className="muted">{consequence}</p>
        <div className="group-actions">
          <Button variant="danger" loading={busy} loadingText={busyText} onClick={() => void run()}>
            {confirm}
          </Button>
          <Button variant="ghost" disabled={busy} onClick={onCancel}>
            {t('form.cancel')}
          </Button>
        </div>
      </div>
    </PageFrame>
  );
}
