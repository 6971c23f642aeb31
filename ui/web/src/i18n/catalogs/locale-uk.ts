// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './uk/common.json';
import auth from './uk/auth.json';
import nav from './uk/nav.json';
import chat from './uk/chat.json';
import channels from './uk/channels.json';
import dms from './uk/dms.json';
import voice from './uk/voice.json';
import settings from './uk/settings.json';
import search from './uk/search.json';
import emoji from './uk/emoji.json';
import saved from './uk/saved.json';
import vault from './uk/vault.json';
import errors from './uk/errors.json';
import arcade from './uk/arcade.json';
import importNs from './uk/import.json';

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
