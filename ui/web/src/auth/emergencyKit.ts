// The Emergency Kit: a plain-text file with the Secret Key, offered once after sign-up.
import i18next from 'i18next';

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** The account e-mail as a file-name part: runs of other characters become "_", no "_" at the ends. */
export function fileSafeEmail(email: string): string {
  return email.replace(/[^A-Za-z0-9_-]+/g, '_').replace(/^_+|_+$/g, '');
}

/** "venlox-emergency-kit[-<email>]-YYYYMMDD-HHMMSS.txt", in local time. */
export function emergencyKitFileName(email: string, now: Date): string {
  const date = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`;
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
  const safe = fileSafeEmail(email);
  return ['venlox-emergency-kit', ...(safe ? [safe] : []), date, time].join('-') + '.txt';
}

/** The document's text in the interface's language, stamped with the UTC time. */
export function emergencyKitText(secretKey: string, now: Date): string {
  return i18next.t('auth:emergencyKit.document', { secretKey, generated: now.toISOString() });
}

/** Offers a text as a download through the document's own download mechanism. */
export function downloadText(fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    // The download has taken the bytes once the click returned; a later revoke is only tidiness.
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }
}
