// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './te/common.json';
import auth from './te/auth.json';
import nav from './te/nav.json';
import chat from './te/chat.json';
import channels from './te/channels.json';
import dms from './te/dms.json';
import voice from './te/voice.json';
import settings from './te/settings.json';
import search from './te/search.json';
import emoji from './te/emoji.json';
import saved from './te/saved.json';
import vault from './te/vault.json';
import errors from './te/errors.json';
import arcade from './te/arcade.json';
import importNs from './te/import.json';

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
