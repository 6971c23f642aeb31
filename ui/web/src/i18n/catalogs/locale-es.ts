// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './es/common.json';
import auth from './es/auth.json';
import nav from './es/nav.json';
import chat from './es/chat.json';
import channels from './es/channels.json';
import dms from './es/dms.json';
import voice from './es/voice.json';
import settings from './es/settings.json';
import search from './es/search.json';
import emoji from './es/emoji.json';
import saved from './es/saved.json';
import vault from './es/vault.json';
import errors from './es/errors.json';
import arcade from './es/arcade.json';
import importNs from './es/import.json';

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
