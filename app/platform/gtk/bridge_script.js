// The page side of the bridge, injected at document start into the program's own page
// only: it defines window.__TESSELIN_IPC__ (invoke, listen, unlisten) over the script
// message handler "tesselin". Everything the page could replace later (JSON, Promise,
// the handler) is taken once, here, before any of the page's own script runs.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TESSELIN_IPC__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.tesselin : undefined;
  const post = channel ? channel.postMessage.bind(channel) : undefined;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const ErrorType = Error;
  const fromCharCode = String.fromCharCode;
  const encode = btoa;
  const listeners = new Map();
  let nextId = 1;
  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return encode(text);
  };
  const asError = (reason) => {
    if (reason instanceof ErrorType) return reason;
    if (reason && typeof reason.message === 'string') return new ErrorType(reason.message);
    return new ErrorType(String(reason));
  };
  const invoke = (command, args) => new PromiseType((resolve, reject) => {
    if (typeof command !== 'string') {
      reject(new ErrorType('A command name is a string.'));
      return;
    }
    if (post === undefined) {
      reject(new ErrorType('The bridge to the program is not available.'));
      return;
    }
    let text;
    try {
      if (args instanceof Uint8Array) {
        text = stringify({command, bytes: toBase64(args)});
      } else if (args === undefined || args === null) {
        text = stringify({command});
      } else if (typeof args === 'object' && !Array.isArray(args)) {
        text = stringify({command, args});
      } else {
        reject(new ErrorType('Command arguments are an object or a Uint8Array.'));
        return;
      }
    } catch (error) {
      reject(asError(error));
      return;
    }
    post(text).then((answer) => {
      let value;
      try {
        value = parse(answer);
      } catch {
        reject(new ErrorType('The program answered something that is not JSON.'));
        return;
      }
      resolve(value);
    }, (reason) => reject(asError(reason)));
  });
  const listen = (event, handler) => {
    if (typeof event !== 'string') throw new TypeError('An event name is a string.');
    if (typeof handler !== 'function') throw new TypeError('A listener is a function.');
    const id = nextId++;
    listeners.set(id, {event, handler});
    return id;
  };
  const unlisten = (id) => {
    listeners.delete(id);
  };
  const emit = (event, payload) => {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; }, 0);
      }
    }
  };
  const api = {invoke, listen, unlisten};
  Object.defineProperty(api, '__emit', {value: emit, enumerable: false});
  Object.freeze(api);
  Object.defineProperty(window, '__TESSELIN_IPC__', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
