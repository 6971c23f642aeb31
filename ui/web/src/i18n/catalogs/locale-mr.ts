// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './mr/common.json';
import auth from './mr/auth.json';
import nav from './mr/nav.json';
import chat from './mr/chat.json';
import channels from './mr/channels.json';
import dms from './mr/dms.json';
import voice from './mr/voice.json';
import settings from './mr/settings.json';
import search from './mr/search.json';
import emoji from './mr/emoji.json';
import saved from './mr/saved.json';
import vault from './mr/vault.json';
import errors from './mr/errors.json';
import arcade from './mr/arcade.json';
import importNs from './mr/import.json';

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
