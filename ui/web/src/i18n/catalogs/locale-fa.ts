// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './fa/common.json';
import auth from './fa/auth.json';
import nav from './fa/nav.json';
import chat from './fa/chat.json';
import channels from './fa/channels.json';
import dms from './fa/dms.json';
import voice from './fa/voice.json';
import settings from './fa/settings.json';
import search from './fa/search.json';
import emoji from './fa/emoji.json';
import saved from './fa/saved.json';
import vault from './fa/vault.json';
import errors from './fa/errors.json';
import arcade from './fa/arcade.json';
import importNs from './fa/import.json';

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
