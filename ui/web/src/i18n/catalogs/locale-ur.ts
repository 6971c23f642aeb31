// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './ur/common.json';
import auth from './ur/auth.json';
import nav from './ur/nav.json';
import chat from './ur/chat.json';
import channels from './ur/channels.json';
import dms from './ur/dms.json';
import voice from './ur/voice.json';
import settings from './ur/settings.json';
import search from './ur/search.json';
import emoji from './ur/emoji.json';
import saved from './ur/saved.json';
import vault from './ur/vault.json';
import errors from './ur/errors.json';
import arcade from './ur/arcade.json';
import importNs from './ur/import.json';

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
