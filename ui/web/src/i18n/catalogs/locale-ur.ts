// Catalogs of this language, one object per namespace. Until its translation lands the
// namespaces are empty and every text falls back to English.
const namespaces = ['common', 'auth', 'nav', 'chat', 'channels', 'dms', 'voice', 'settings', 'search', 'emoji', 'saved', 'vault', 'errors', 'arcade', 'import'];
const catalogs: Record<string, Record<string, unknown>> = Object.fromEntries(namespaces.map((ns) => [ns, {}]));
export default catalogs;
