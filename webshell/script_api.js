// The script-side API of the shell, injected at document start into the top
// frame. Called with the global's name and the IPC endpoint.
(function (globalName, endpoint, payloadTypes) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, globalName)) return;

  // Taken now, so that later changes by page scripts don't reroute calls.
  const fetchCall = window.fetch.bind(window);
  const handlers = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  async function bodyOf(args) {
    if (args instanceof ArrayBuffer) return ['bytes', args];
    if (ArrayBuffer.isView(args)) {
      return ['bytes', args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength)];
    }
    // The engine cannot hand a Blob body to the shell; its bytes go instead.
    if (typeof Blob !== 'undefined' && args instanceof Blob) return ['bytes', await args.arrayBuffer()];
    return ['json', JSON.stringify(args === undefined || args === null ? {} : args, wellFormed)];
  }

  // Texts travel as UTF-8, which cannot hold a lone surrogate: it becomes
  // U+FFFD, as TextEncoder does.
  function wellFormed(key, value) {
    if (typeof value !== 'string') return value;
    if (typeof value.toWellFormed === 'function') return value.toWellFormed();
    return value.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(^|[^\ud800-\udbff])[\udc00-\udfff]/g,
                         function (match, before) { return (before || '') + '\ufffd'; });
  }

  async function invoke(name, args) {
    const [kind, body] = await bodyOf(args);
    const response = await fetchCall(endpoint + kind + '/' + encodeURIComponent(String(name)), {
      method: 'POST',
      body: body,
      // The shell reads only bodies that carry its own type (see ipc_transport.cpp).
      headers: { 'Content-Type': payloadTypes[kind] },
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
