// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './pa-Arab/common.json';
import auth from './pa-Arab/auth.json';
import nav from './pa-Arab/nav.json';
import chat from './pa-Arab/chat.json';
import channels from './pa-Arab/channels.json';
import dms from './pa-Arab/dms.json';
import voice from './pa-Arab/voice.json';
import settings from './pa-Arab/settings.json';
import search from './pa-Arab/search.json';
import emoji from './pa-Arab/emoji.json';
import saved from './pa-Arab/saved.json';
import vault from './pa-Arab/vault.json';
import errors from './pa-Arab/errors.json';
import arcade from './pa-Arab/arcade.json';
import importNs from './pa-Arab/import.json';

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
