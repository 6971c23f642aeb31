// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './ru/common.json';
import auth from './ru/auth.json';
import nav from './ru/nav.json';
import chat from './ru/chat.json';
import channels from './ru/channels.json';
import dms from './ru/dms.json';
import voice from './ru/voice.json';
import settings from './ru/settings.json';
import search from './ru/search.json';
import emoji from './ru/emoji.json';
import saved from './ru/saved.json';
import vault from './ru/vault.json';
import errors from './ru/errors.json';
import arcade from './ru/arcade.json';
import importNs from './ru/import.json';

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
