// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './zu/common.json';
import auth from './zu/auth.json';
import nav from './zu/nav.json';
import chat from './zu/chat.json';
import channels from './zu/channels.json';
import dms from './zu/dms.json';
import voice from './zu/voice.json';
import settings from './zu/settings.json';
import search from './zu/search.json';
import emoji from './zu/emoji.json';
import saved from './zu/saved.json';
import vault from './zu/vault.json';
import errors from './zu/errors.json';
import arcade from './zu/arcade.json';
import importNs from './zu/import.json';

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
