// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './ar/common.json';
import auth from './ar/auth.json';
import nav from './ar/nav.json';
import chat from './ar/chat.json';
import channels from './ar/channels.json';
import dms from './ar/dms.json';
import voice from './ar/voice.json';
import settings from './ar/settings.json';
import search from './ar/search.json';
import emoji from './ar/emoji.json';
import saved from './ar/saved.json';
import vault from './ar/vault.json';
import errors from './ar/errors.json';
import arcade from './ar/arcade.json';
import importNs from './ar/import.json';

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
