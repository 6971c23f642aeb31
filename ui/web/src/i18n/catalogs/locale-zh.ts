// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './zh/common.json';
import auth from './zh/auth.json';
import nav from './zh/nav.json';
import chat from './zh/chat.json';
import channels from './zh/channels.json';
import dms from './zh/dms.json';
import voice from './zh/voice.json';
import settings from './zh/settings.json';
import search from './zh/search.json';
import emoji from './zh/emoji.json';
import saved from './zh/saved.json';
import vault from './zh/vault.json';
import errors from './zh/errors.json';
import arcade from './zh/arcade.json';
import importNs from './zh/import.json';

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
