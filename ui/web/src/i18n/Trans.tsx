// A translated sentence with parts set apart by components (a bold name, a link, an address).
// The library reads the sentence as markup to find those parts, after putting the values in,
// so a value left as it is could close a part and add elements of its own: a group called
// "</strong><br/><p>x" would break out of the bold in "leave <name>?". Here every value is
// escaped before the sentence is read and its characters are given back as text, so a name,
// an address or a device id shows as typed, in every sentence of every language.
import type { ComponentProps } from 'react';
import { Trans as SentenceMarkup } from 'react-i18next';

export function Trans(props: ComponentProps<typeof SentenceMarkup>) {
  const { tOptions, ...rest } = props;
  return (
    <SentenceMarkup
      {...rest}
      tOptions={{ ...tOptions, interpolation: { ...tOptions?.interpolation, escapeValue: true } }}
      shouldUnescape
    />
  );
}
