// The English catalogs: part of the main script, and the fallback of every language.
import arcade from './arcade.json';
import auth from './auth.json';
import channels from './channels.json';
import chat from './chat.json';
import common from './common.json';
import dms from './dms.json';
import emoji from './emoji.json';
import errors from './errors.json';
import importNs from './import.json';
import nav from './nav.json';
import saved from './saved.json';
import search from './search.json';
import settings from './settings.json';
import vault from './vault.json';
import voice from './voice.json';

export const english = {
  common,
  auth,
  nav,
  chat,
  channels,
  dms,
  voice,
  settings,
  search,
  emoji,
  saved,
  vault,
  errors,
  arcade,
  import: importNs,
};
