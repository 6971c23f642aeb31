// The catalogs of this language, one asset loaded on demand, one object per namespace.
import common from './pa-Guru/common.json';
import auth from './pa-Guru/auth.json';
import nav from './pa-Guru/nav.json';
import chat from './pa-Guru/chat.json';
import channels from './pa-Guru/channels.json';
import dms from './pa-Guru/dms.json';
import voice from './pa-Guru/voice.json';
import settings from './pa-Guru/settings.json';
import search from './pa-Guru/search.json';
import emoji from './pa-Guru/emoji.json';
import saved from './pa-Guru/saved.json';
import vault from './pa-Guru/vault.json';
import errors from './pa-Guru/errors.json';
import arcade from './pa-Guru/arcade.json';
import importNs from './pa-Guru/import.json';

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
