declare const __VENLOX_VERSION__: string;
