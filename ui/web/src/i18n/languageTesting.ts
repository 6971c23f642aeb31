// For tests that show a page in another language: the language's catalogs join the shared
// translation instance the pages read, and English is current again once the test is done.
import i18next from 'i18next';

import { addCatalogs } from './i18n';

const catalogModules = import.meta.glob<{ default: Record<string, Record<string, unknown>> }>('./catalogs/locale-*.ts');

export async function showIn(code: string): Promise<void> {
  if (code === 'en') return void (await i18next.changeLanguage(code));
  const load = catalogModules[`./catalogs/locale-${code}.ts`];
  if (!load) throw new Error(`no catalogs for "${code}"`);
  addCatalogs(code, (await load()).default, `locale-${code}`);
  await i18next.changeLanguage(code);
}

export const showInEnglish = () => i18next.changeLanguage('en');
