// window.ipc: hands a text to the web view's host message channel.
(function () {
  if (window.ipc) return;
  const webkit = window.webkit;
  const chrome = window.chrome;
  const post = (chrome && chrome.webview)
    ? (text) => chrome.webview.postMessage(text)
    : (text) => webkit.messageHandlers.ipc.postMessage(text);
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage: (text) => post(String(text)) }),
    writable: false,
    configurable: false,
  });
})();
