// The IPC bridge: window.__KAVUNO_IPC__.invoke(command, args) returns a promise that the shell
// resolves with the command's answer or rejects with its refusal text.
(function () {
  'use strict';
  if (window.__KAVUNO_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kavunoIpc;
  var bridge = Object.freeze({
    invoke: function (command, args) {
      if (!channel) return Promise.reject(new Error('IPC bridge unavailable'));
      return channel.postMessage({ cmd: String(command), args: args === undefined ? {} : args });
    },
  });
  Object.defineProperty(window, '__KAVUNO_IPC__', { value: bridge, writable: false, configurable: false });
})();
