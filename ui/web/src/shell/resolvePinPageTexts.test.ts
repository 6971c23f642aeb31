// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { NAME_MARK, POSITION_MARK } from './pinPageTexts';
import { resolvePinPageTexts } from './resolvePinPageTexts';

const english = {
  pin: {
    entryHeading: 'Enter PIN',
    entryLineNamed: 'Unlock Venlox as <name>{{username}}</name>',
    entryLine: 'Unlock Venlox on this device.',
    unlock: 'Unlock',
    forgot: 'Forgot PIN?',
    switchAccount: 'Use a different account',
    digit: 'PIN digit {{position}} of {{count}}',
  },
};

describe('the PIN page texts the build writes', () => {
  it('leaves the name and the position open and writes the count', () => {
    const { en } = resolvePinPageTexts({ en: english }, 4);
    expect(en.lineNamed).toBe(`Unlock Venlox as <name>${NAME_MARK}</name>`);
    expect(en.digit).toBe(`PIN digit ${POSITION_MARK} of 4`);
    expect(en.heading).toBe('Enter PIN');
  });

  it('takes English for a text a language lacks or has empty', () => {
    const { fr } = resolvePinPageTexts({ en: english, fr: { pin: { entryHeading: 'Saisir le code', unlock: '' } } }, 4);
    expect(fr.heading).toBe('Saisir le code');
    expect(fr.unlock).toBe('Unlock');
    expect(fr.switchAccount).toBe('Use a different account');
  });

  it("takes the plural form the language's rules give for the PIN's length", () => {
    // Polish reads 4 with its "few" form, 5 with "many".
    const pl = { pin: { digit_one: 'jedna {{position}}', digit_few: 'kilka {{position}}/{{count}}', digit_many: 'wiele {{position}}/{{count}}' } };
    expect(resolvePinPageTexts({ en: english, pl }, 4).pl.digit).toBe(`kilka ${POSITION_MARK}/4`);
    expect(resolvePinPageTexts({ en: english, pl }, 5).pl.digit).toBe(`wiele ${POSITION_MARK}/5`);
  });
});
