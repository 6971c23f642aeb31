// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './ja/common.json';
import auth from './ja/auth.json';
import nav from './ja/nav.json';
import chat from './ja/chat.json';
import channels from './ja/channels.json';
import dms from './ja/dms.json';
import voice from './ja/voice.json';
import settings from './ja/settings.json';
import search from './ja/search.json';
import emoji from './ja/emoji.json';
import saved from './ja/saved.json';
import vault from './ja/vault.json';
import errors from './ja/errors.json';
import arcade from './ja/arcade.json';
import importNs from './ja/import.json';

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
