// The page side of the bridge: callbacks, invoke, file URLs and the event
// listener registry.
(function () {
  const internals = window.__VIREO_INTERNALS__;
  const localhostForm = "@LOCALHOST_FORM@" === 'true';
  const scheme = "@HTTP_SCHEME@";

  // Pages talk to the host directly: no isolation frame.
  Object.defineProperty(internals, '__VIREO_PATTERN__', {
    value: Object.freeze({ pattern: 'brownfield' }),
  });
  Object.defineProperty(internals, 'ipc', {
    value: (message) => internals.postMessage(message),
  });

  const callbacks = new Map();
  function randomId() {
    return window.crypto.getRandomValues(new Uint32Array(1))[0];
  }
  function transformCallback(callback, once) {
    const id = randomId();
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return callback && callback(data);
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) {
      callback(data);
    } else {
      console.warn(`[VIREO] No callback with id ${id}: the page may have been reloaded ` +
        'while the host was still answering.');
    }
  }

  function invoke(cmd, payload = {}, options) {
    return new Promise((resolve, reject) => {
      const callback = transformCallback((r) => {
        resolve(r);
        callbacks.delete(error);
      }, true);
      const error = transformCallback((e) => {
        reject(e);
        callbacks.delete(callback);
      }, true);
      const message = { cmd, callback, error, payload, options };
      (function send() {
        if (typeof internals.postMessage === 'function') {
          internals.ipc(message);
        } else {
          setTimeout(send, 50);
        }
      })();
    });
  }

  function convertFileSrc(filePath, protocol = 'asset') {
    const path = encodeURIComponent(filePath);
    return localhostForm ? `${scheme}://${protocol}.localhost/${path}`
      : `${protocol}://localhost/${path}`;
  }

  Object.defineProperty(internals, 'callbacks', { value: callbacks });
  Object.defineProperty(internals, 'transformCallback', { value: transformCallback });
  Object.defineProperty(internals, 'unregisterCallback', { value: unregisterCallback });
  Object.defineProperty(internals, 'runCallback', { value: runCallback });
  Object.defineProperty(internals, 'invoke', { value: invoke });
  Object.defineProperty(internals, 'convertFileSrc', { value: convertFileSrc });
  Object.defineProperty(internals, 'plugins', { value: {} });

  // Event listeners by event name and event id; each holds the callback id
  // the host calls.
  const listeners = {};
  Object.defineProperty(window, '__VIREO_EVENT_PLUGIN_INTERNALS__', {
    value: {
      listeners,
      registerListener(event, eventId, handlerId) {
        (listeners[event] = listeners[event] || {})[eventId] = handlerId;
      },
      unregisterListener(event, eventId) {
        const handlerId = listeners[event] && listeners[event][eventId];
        if (handlerId !== undefined) {
          delete listeners[event][eventId];
          unregisterCallback(handlerId);
        }
      },
    },
    writable: false,
    configurable: false,
  });
})();
