// The script-side API of the shell, injected at document start into the top
// frame. Called with the global's name, the IPC endpoint, the request types,
// the name of the payload function the shell's web process extension gives
// this frame, and the longest JSON payload sent in a query.
(function (globalName, endpoint, payloadTypes, payloadFunction, inlineLimit) {
  'use strict';
  // The payload function is taken and removed first, before any page script
  // runs, so that only this API ever holds it.
  let postPayload = null;
  if (payloadFunction && Object.prototype.hasOwnProperty.call(window, payloadFunction)) {
    const found = window[payloadFunction];
    delete window[payloadFunction];
    if (typeof found === 'function') postPayload = found;
  }
  if (Object.prototype.hasOwnProperty.call(window, globalName)) return;

  // Taken now, before any page script runs, so that later changes by page
  // scripts neither reroute calls nor see a call's id.
  const fetchCall = window.fetch.bind(window);
  const randomFill = crypto.getRandomValues.bind(crypto);
  const encodeComponent = encodeURIComponent;
  const ByteArray = Uint8Array;
  const apply = Reflect.apply;
  const indexOf = String.prototype.indexOf;
  const textEncoder = new TextEncoder();
  const encodeInto = textEncoder.encodeInto.bind(textEncoder);
  // The UTF-8 text of a JSON payload is made in one buffer kept between calls
  // (up to a size): encoding into it is much faster than into a fresh one, and
  // the payload function copies it out at once.
  const KEPT_BUFFER_LIMIT = 16 << 20;
  let kept = new ByteArray(0);
  function bufferOf(size) {
    if (kept.length >= size) return kept;
    const buffer = new ByteArray(size);
    if (size <= KEPT_BUFFER_LIMIT) kept = buffer;
    return buffer;
  }
  function encodeText(text) {
    let buffer = bufferOf(text.length + (text.length >> 3));
    let done = encodeInto(text, buffer);
    if (done.read < text.length) {
      // Not all ASCII: room for the longest UTF-8 it can have.
      buffer = bufferOf(text.length * 3);
      done = encodeInto(text, buffer);
    }
    return new ByteArray(buffer.buffer, 0, done.written);
  }
  const HEX = [];
  for (let i = 0; i < 256; i++) HEX.push((i < 16 ? '0' : '') + i.toString(16));
  const handlers = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  async function bodyOf(args) {
    if (args instanceof ArrayBuffer) return ['bytes', args];
    if (ArrayBuffer.isView(args)) {
      return ['bytes', args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength)];
    }
    if (typeof Blob !== 'undefined' && args instanceof Blob) return ['bytes', await args.arrayBuffer()];
    if (args === undefined || args === null) return ['json', null];
    // A lone surrogate comes out of JSON.stringify as an escape "\\udXXX"; only
    // a text with one needs the slower pass that replaces them.
    let text = JSON.stringify(args);
    if (text !== undefined && apply(indexOf, text, ['\\ud']) >= 0) text = JSON.stringify(args, wellFormed);
    // Nothing JSON can hold (a function, say): the shell answers what it got.
    return ['json', text === undefined ? '' : text];
  }

  // Texts travel as UTF-8, which cannot hold a lone surrogate: it becomes
  // U+FFFD, as TextEncoder does.
  function wellFormed(key, value) {
    if (typeof value !== 'string') return value;
    if (typeof value.toWellFormed === 'function') return value.toWellFormed();
    return value.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(^|[^\ud800-\udbff])[\udc00-\udfff]/g,
                         function (match, before) { return (before || '') + '\ufffd'; });
  }

  // 128 random bits in hexadecimal, made with nothing a page script can replace.
  function callId() {
    const bytes = new ByteArray(16);
    randomFill(bytes);
    let id = '';
    for (let i = 0; i < 16; i++) id += HEX[bytes[i]];
    return id;
  }

  // The request names the command; its payload goes to the shell by the
  // payload function under a fresh id that the request names (small JSON in
  // the query). The request's body is never read.
  async function invoke(name, args) {
    const [kind, body] = await bodyOf(args);
    let url = endpoint + kind + '/' + encodeComponent(String(name));
    if (body === null) {
      // No arguments: the shell reads {}.
    } else if (kind === 'json' && body.length <= inlineLimit) {
      url += '?json=' + encodeComponent(body);
    } else {
      if (!postPayload) throw 'the shell\'s payload channel is missing';
      const id = callId();
      postPayload(id, kind === 'bytes' ? body : encodeText(body));
      url += '?id=' + id;
    }
    const response = await fetchCall(url, {
      __proto__: null,
      method: 'POST',
      headers: { __proto__: null, 'Content-Type': payloadTypes[kind] },
      cache: 'no-store',
    });
    const text = await response.text();
    const value = text === '' ? null : JSON.parse(text);
    if (response.ok) return value;
    throw value;
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    event = String(event);
    const id = nextId++;
    let forEvent = handlers.get(event);
    if (!forEvent) handlers.set(event, (forEvent = new Map()));
    forEvent.set(id, handler);
    try {
      await invoke('event.listen', { event: event });
    } catch (error) {
      forEvent.delete(id);
      throw error;
    }
    return async function unlisten() {
      const current = handlers.get(event);
      if (!current || !current.delete(id)) return;
      if (current.size === 0) {
        handlers.delete(event);
        await invoke('event.unlisten', { event: event });
      }
    };
  }

  // A document restored from the back-forward cache is new to the shell, which
  // forgot its listeners when it left: tell it again what this document hears.
  window.addEventListener('pageshow', function (pageEvent) {
    if (!pageEvent.persisted) return;
    for (const event of handlers.keys()) invoke('event.listen', { event: event }).catch(function () {});
  });

  function deliver(event, payloadText) {
    const forEvent = handlers.get(event);
    if (!forEvent) return;
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(forEvent.values())) {
      try {
        handler({ event: event, payload: payload });
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    }
  }

  Object.defineProperty(window, globalName, {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
