// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './ko/common.json';
import auth from './ko/auth.json';
import nav from './ko/nav.json';
import chat from './ko/chat.json';
import channels from './ko/channels.json';
import dms from './ko/dms.json';
import voice from './ko/voice.json';
import settings from './ko/settings.json';
import search from './ko/search.json';
import emoji from './ko/emoji.json';
import saved from './ko/saved.json';
import vault from './ko/vault.json';
import errors from './ko/errors.json';
import arcade from './ko/arcade.json';
import importNs from './ko/import.json';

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
