// The platform and the shell, tagged on the document before the first screen is drawn: the
// style sheet draws the window's frame and corners from them.
export function tagPlatform(): void {
  const ua = navigator.userAgent;
  const platform = ua.includes('Mac OS X') ? 'macos' : ua.includes('Windows') ? 'windows' : ua.includes('Linux') ? 'linux' : 'unknown';
  document.documentElement.dataset.platform = platform;
  if (window.location.protocol === 'venlox-app:') document.documentElement.dataset.shell = 'true';
}
