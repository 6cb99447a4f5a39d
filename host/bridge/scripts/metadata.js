// Which window and web view this document is in.
Object.defineProperty(window.__VIREO_INTERNALS__, 'metadata', {
  value: Object.freeze({
    currentWindow: Object.freeze({ label: "@WINDOW_LABEL@" }),
    currentWebview: Object.freeze({ windowLabel: "@WINDOW_LABEL@", label: "@WEBVIEW_LABEL@" }),
  }),
});
