declare const __VENLOX_VERSION__: string;

// The PIN page's texts of every language, written by the build (vite.config.ts).
declare module 'virtual:pin-page-texts' {
  const texts: Record<string, import('./shell/pinPageTexts').PinPageTexts>;
  export default texts;
}
