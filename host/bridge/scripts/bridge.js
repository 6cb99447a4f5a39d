// The marker, and the bridge object unless the document has one already.
Object.defineProperty(window, 'isVireo', { value: true, writable: false, configurable: false });
if (!window.__VIREO_INTERNALS__) {
  Object.defineProperty(window, '__VIREO_INTERNALS__', {
    value: {},
    writable: false,
    configurable: false,
  });
}
