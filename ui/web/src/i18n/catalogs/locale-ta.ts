// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './ta/common.json';
import auth from './ta/auth.json';
import nav from './ta/nav.json';
import chat from './ta/chat.json';
import channels from './ta/channels.json';
import dms from './ta/dms.json';
import voice from './ta/voice.json';
import settings from './ta/settings.json';
import search from './ta/search.json';
import emoji from './ta/emoji.json';
import saved from './ta/saved.json';
import vault from './ta/vault.json';
import errors from './ta/errors.json';
import arcade from './ta/arcade.json';
import importNs from './ta/import.json';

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
