// The PIN's length, apart from the screens' React helpers: the PIN page drawn before the
// interface's script is read, and the build that writes that page's texts, count it too.
export const PIN_LENGTH = 4;
