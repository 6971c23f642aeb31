// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './bn/common.json';
import auth from './bn/auth.json';
import nav from './bn/nav.json';
import chat from './bn/chat.json';
import channels from './bn/channels.json';
import dms from './bn/dms.json';
import voice from './bn/voice.json';
import settings from './bn/settings.json';
import search from './bn/search.json';
import emoji from './bn/emoji.json';
import saved from './bn/saved.json';
import vault from './bn/vault.json';
import errors from './bn/errors.json';
import arcade from './bn/arcade.json';
import importNs from './bn/import.json';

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
