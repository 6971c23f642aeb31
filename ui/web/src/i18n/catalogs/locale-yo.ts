// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './yo/common.json';
import auth from './yo/auth.json';
import nav from './yo/nav.json';
import chat from './yo/chat.json';
import channels from './yo/channels.json';
import dms from './yo/dms.json';
import voice from './yo/voice.json';
import settings from './yo/settings.json';
import search from './yo/search.json';
import emoji from './yo/emoji.json';
import saved from './yo/saved.json';
import vault from './yo/vault.json';
import errors from './yo/errors.json';
import arcade from './yo/arcade.json';
import importNs from './yo/import.json';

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
