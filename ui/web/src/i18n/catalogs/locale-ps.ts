// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './ps/common.json';
import auth from './ps/auth.json';
import nav from './ps/nav.json';
import chat from './ps/chat.json';
import channels from './ps/channels.json';
import dms from './ps/dms.json';
import voice from './ps/voice.json';
import settings from './ps/settings.json';
import search from './ps/search.json';
import emoji from './ps/emoji.json';
import saved from './ps/saved.json';
import vault from './ps/vault.json';
import errors from './ps/errors.json';
import arcade from './ps/arcade.json';
import importNs from './ps/import.json';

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
