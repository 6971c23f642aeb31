// The stored preferences of the two skins the screenshot checks draw each page in.
export const SKINS = {
  modern: JSON.stringify({ skin: 'refined', accent_color: 'fabf5a' }),
  terminal: JSON.stringify({ skin: 'terminal', accent_color: '8ad6a7', background_color: '080b09' }),
};
