// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './ha/common.json';
import auth from './ha/auth.json';
import nav from './ha/nav.json';
import chat from './ha/chat.json';
import channels from './ha/channels.json';
import dms from './ha/dms.json';
import voice from './ha/voice.json';
import settings from './ha/settings.json';
import search from './ha/search.json';
import emoji from './ha/emoji.json';
import saved from './ha/saved.json';
import vault from './ha/vault.json';
import errors from './ha/errors.json';
import arcade from './ha/arcade.json';
import importNs from './ha/import.json';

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
