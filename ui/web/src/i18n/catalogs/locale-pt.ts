// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './pt/common.json';
import auth from './pt/auth.json';
import nav from './pt/nav.json';
import chat from './pt/chat.json';
import channels from './pt/channels.json';
import dms from './pt/dms.json';
import voice from './pt/voice.json';
import settings from './pt/settings.json';
import search from './pt/search.json';
import emoji from './pt/emoji.json';
import saved from './pt/saved.json';
import vault from './pt/vault.json';
import errors from './pt/errors.json';
import arcade from './pt/arcade.json';
import importNs from './pt/import.json';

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
