// window.ipc: hands a text to the web view's host message channel. The
// engine's handler is taken now, so a page cannot put its own in between.
(function () {
  if (window.ipc) return;
  const apply = Reflect.apply;
  const toText = String;
  const chrome = window.chrome;
  let target, send;
  if (chrome && chrome.webview) {
    target = chrome.webview;
    send = target.postMessage;
  } else {
    target = window.webkit.messageHandlers.ipc;
    send = target.postMessage;
  }
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage: (text) => apply(send, target, [toText(text)]) }),
    writable: false,
    configurable: false,
  });
})();
