// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './hi/common.json';
import auth from './hi/auth.json';
import nav from './hi/nav.json';
import chat from './hi/chat.json';
import channels from './hi/channels.json';
import dms from './hi/dms.json';
import voice from './hi/voice.json';
import settings from './hi/settings.json';
import search from './hi/search.json';
import emoji from './hi/emoji.json';
import saved from './hi/saved.json';
import vault from './hi/vault.json';
import errors from './hi/errors.json';
import arcade from './hi/arcade.json';
import importNs from './hi/import.json';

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
