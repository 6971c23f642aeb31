// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './am/common.json';
import auth from './am/auth.json';
import nav from './am/nav.json';
import chat from './am/chat.json';
import channels from './am/channels.json';
import dms from './am/dms.json';
import voice from './am/voice.json';
import settings from './am/settings.json';
import search from './am/search.json';
import emoji from './am/emoji.json';
import saved from './am/saved.json';
import vault from './am/vault.json';
import errors from './am/errors.json';
import arcade from './am/arcade.json';
import importNs from './am/import.json';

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
