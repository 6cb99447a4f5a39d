// Sends calls to the host. The run's key lives only in this closure, and the
// functions it uses are taken now, before the page's own scripts can replace
// them.
(function () {
  const key = "@INVOKE_KEY@";
  const endpoint = "@IPC_ENDPOINT@";
  const internals = window.__VIREO_INTERNALS__;
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const ipc = window.ipc;
  let httpBlocked = false;

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value) ||
      (Array.isArray(value) && value.length > 0 &&
       value.every((v) => Number.isInteger(v) && v >= 0 && v <= 255));
  }

  function toJson(value) {
    return stringify(value, function (k, v) {
      if (v instanceof Map) return Object.fromEntries(v);
      if (v instanceof ArrayBuffer) return Array.from(new Uint8Array(v));
      if (ArrayBuffer.isView(v)) {
        return Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
      }
      if (v && typeof v === 'object' && typeof v.__VIREO_TO_IPC_KEY__ === 'function') {
        return v.__VIREO_TO_IPC_KEY__();
      }
      return v;
    });
  }

  function prepare(payload) {
    if (isBytes(payload)) {
      const bytes = payload instanceof ArrayBuffer ? new Uint8Array(payload)
        : ArrayBuffer.isView(payload)
          ? new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength)
          : Uint8Array.from(payload);
      return { body: bytes, type: 'application/octet-stream' };
    }
    return { body: toJson(payload === undefined ? {} : payload), type: 'application/json' };
  }

  function overChannel(message, payload) {
    const options = Object.assign({}, message.options, { customProtocolIpcBlocked: true });
    ipc.postMessage(stringify({
      cmd: message.cmd,
      callback: message.callback,
      error: message.error,
      payload: JSON.parse(toJson(payload === undefined ? {} : payload)),
      options: options,
      __VIREO_INVOKE_KEY__: key,
    }));
  }

  async function read(response) {
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) return response.json();
    if (type.startsWith('text/plain')) return response.text();
    return response.arrayBuffer();
  }

  function postMessage(message) {
    const payload = message.payload;
    if (httpBlocked) {
      overChannel(message, payload);
      return;
    }
    const prepared = prepare(payload);
    const headers = Object.assign({}, (message.options && message.options.headers) || {}, {
      'Content-Type': prepared.type,
      'Vireo-Callback': String(message.callback),
      'Vireo-Error': String(message.error),
      'Vireo-Invoke-Key': key,
    });
    fetchFn(endpoint + encode(message.cmd), { method: 'POST', body: prepared.body, headers })
      .then((response) => {
        const id = response.headers.get('Vireo-Response') === 'ok'
          ? message.callback : message.error;
        return read(response).then((data) => internals.runCallback(id, data));
      }, (reason) => {
        console.warn('IPC custom protocol failed, falling back to the message channel:', reason);
        httpBlocked = true;
        overChannel(message, payload);
      });
  }

  Object.defineProperty(internals, 'postMessage', { value: postMessage });
})();
