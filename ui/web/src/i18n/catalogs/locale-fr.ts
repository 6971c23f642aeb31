// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './fr/common.json';
import auth from './fr/auth.json';
import nav from './fr/nav.json';
import chat from './fr/chat.json';
import channels from './fr/channels.json';
import dms from './fr/dms.json';
import voice from './fr/voice.json';
import settings from './fr/settings.json';
import search from './fr/search.json';
import emoji from './fr/emoji.json';
import saved from './fr/saved.json';
import vault from './fr/vault.json';
import errors from './fr/errors.json';
import arcade from './fr/arcade.json';
import importNs from './fr/import.json';

export default {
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
