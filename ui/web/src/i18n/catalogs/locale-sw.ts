// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './sw/common.json';
import auth from './sw/auth.json';
import nav from './sw/nav.json';
import chat from './sw/chat.json';
import channels from './sw/channels.json';
import dms from './sw/dms.json';
import voice from './sw/voice.json';
import settings from './sw/settings.json';
import search from './sw/search.json';
import emoji from './sw/emoji.json';
import saved from './sw/saved.json';
import vault from './sw/vault.json';
import errors from './sw/errors.json';
import arcade from './sw/arcade.json';
import importNs from './sw/import.json';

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
