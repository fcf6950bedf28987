// The page's side of the IPC bridge, in the main frame's page world:
// window.__KAVUNO_IPC__.invoke(command, args) returns a promise that the shell resolves with the
// command's answer or rejects with its refusal text. Calls go to the bridge script in the shell's
// own script world as events on this document; sub-frames cannot dispatch on it.
(function () {
  'use strict';
  if (window.__KAVUNO_IPC__) return;
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var Custom = CustomEvent;
  var pending = new Map();
  var next = 1;

  listen.call(doc, 'kavuno-ipc-response', function (event) {
    var answer;
    try {
      answer = parse(event.detail);
    } catch (e) {
      return;
    }
    var call = answer && pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (typeof answer.error === 'string') call.reject(answer.error);
    else call.resolve(answer.ok);
  });

  var bridge = Object.freeze({
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = next++;
        var detail = stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args });
        pending.set(id, { resolve: resolve, reject: reject });
        dispatch.call(doc, new Custom('kavuno-ipc-request', { detail: detail }));
      });
    },
  });
  Object.defineProperty(window, '__KAVUNO_IPC__', { value: bridge, writable: false, configurable: false });
})();
