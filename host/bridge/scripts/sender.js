// Sends calls to the host. The run's key lives only in this closure. Every
// built-in used here is taken now, before the page's own scripts can replace
// or hook it, and whatever holds the key is an object without a prototype:
// no getter, setter, toJSON or iterator that a page defines ever sees it.
(function () {
  const key = "@INVOKE_KEY@";
  const endpoint = "@IPC_ENDPOINT@";
  const internals = window.__VIREO_INTERNALS__;
  const ipc = window.ipc;
  const send = ipc.postMessage;
  const apply = Reflect.apply;
  const fetchFn = window.fetch;
  const then = Promise.prototype.then;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const toText = String;
  const create = Object.create;
  const ownKeys = Object.keys;
  const isArray = Array.isArray;
  const warn = console.warn;
  const error = console.error;
  const describe = Object.getOwnPropertyDescriptor;
  const hasOwn = Object.hasOwn;
  const Bytes = Uint8Array;
  // Left by the script that only our own documents get; gone before the
  // page's scripts run. Where the engine names no sending document, it is
  // what makes a message one of theirs.
  const left = describe(window, '__VIREO_LOCAL_TOKEN__');
  const localToken = left && typeof left.value === 'string' ? left.value : '';
  if (left) delete window.__VIREO_LOCAL_TOKEN__;
  let httpBlocked = false;

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value) ||
      (isArray(value) && value.length > 0 &&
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

  // The caller's own values, copied into an object without a prototype.
  function copy(from) {
    const out = create(null);
    if (from === null || typeof from !== 'object') return out;
    const names = ownKeys(from);
    for (let i = 0; i < names.length; i++) out[names[i]] = from[names[i]];
    return out;
  }

  function overChannel(message, payload) {
    const options = copy(message.options);
    if (options.headers !== undefined) options.headers = copy(options.headers);
    options.customProtocolIpcBlocked = true;
    const call = create(null);
    call.cmd = message.cmd;
    call.callback = message.callback;
    call.error = message.error;
    call.payload = parse(toJson(payload === undefined ? {} : payload));
    call.options = options;
    call.__VIREO_INVOKE_KEY__ = key;
    if (localToken !== '') call.__VIREO_LOCAL_TOKEN__ = localToken;
    // Where the engine carries the answer back with the message, it is a
    // promise of the data; elsewhere the host runs a script instead.
    const answer = apply(send, ipc, [stringify(call)]);
    if (answer !== undefined) apply(then, answer, [settle, () => {}]);
  }

  // An answer that came back with its message: {id} and its value, its
  // bytes, or the channel id it was parked under. Anything else (a dropped
  // call is answered with nothing) is left alone. Only its own members
  // count: a page's getter on Object.prototype adds none.
  function settle(text) {
    if (typeof text !== 'string') return;
    const answer = parse(text);
    if (hasOwn(answer, 'parked')) {
      const options = create(null);
      options.headers = create(null);
      options.headers['Vireo-Channel-Id'] = toText(answer.parked);
      apply(then, internals.invoke("@CHANNEL_FETCH@", undefined, options),
            [(r) => internals.runCallback(answer.id, r), (e) => apply(error, console, [e])]);
      return;
    }
    internals.runCallback(answer.id,
                          hasOwn(answer, 'bytes') ? new Bytes(answer.bytes).buffer : answer.value);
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
    const extra = message.options && message.options.headers;
    const headers = create(null);
    if (extra !== null && typeof extra === 'object') {
      const names = ownKeys(extra);
      for (let i = 0; i < names.length; i++) headers[names[i]] = toText(extra[names[i]]);
    }
    headers['Content-Type'] = prepared.type;
    headers['Vireo-Callback'] = toText(message.callback);
    headers['Vireo-Error'] = toText(message.error);
    headers['Vireo-Invoke-Key'] = key;
    const init = create(null);
    init.method = 'POST';
    init.body = prepared.body;
    init.headers = headers;
    const sent = apply(fetchFn, window, [endpoint + encode(message.cmd), init]);
    apply(then, sent, [(response) => {
      const id = response.headers.get('Vireo-Response') === 'ok'
        ? message.callback : message.error;
      return read(response).then((data) => internals.runCallback(id, data));
    }, (reason) => {
      apply(warn, console,
            ['IPC custom protocol failed, falling back to the message channel:', reason]);
      httpBlocked = true;
      overChannel(message, payload);
    }]);
  }

  Object.defineProperty(internals, 'postMessage', { value: postMessage });
})();
