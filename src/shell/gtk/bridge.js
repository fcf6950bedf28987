// The IPC bridge in the shell's own script world, main frame only: page scripts cannot see the
// message handler, so every call the shell receives comes through here. It relays the page's
// request events on this document and answers them; window "message" events (which sub-frames
// can post) are never read.
(function () {
  'use strict';
  var KEY = '@KAVUNO_INVOKE_KEY@';
  var channel = window.webkit.messageHandlers.kavunoIpc;

  function invoke(command, args) {
    return channel.postMessage({
      cmd: String(command), args: args === undefined ? {} : args, url: location.href, key: KEY,
    });
  }
  function text(error) {
    return error && error.message !== undefined ? String(error.message) : String(error);
  }
  function answer(id, reply) {
    reply.id = id;
    document.dispatchEvent(new CustomEvent('kavuno-ipc-response', { detail: JSON.stringify(reply) }));
  }

  document.addEventListener('kavuno-ipc-request', function (event) {
    if (typeof event.detail !== 'string') return;
    var call;
    try {
      call = JSON.parse(event.detail);
    } catch (e) {
      return;
    }
    if (!call || typeof call.id !== 'number' || typeof call.cmd !== 'string') return;
    invoke(call.cmd, call.args).then(
      function (value) { answer(call.id, { ok: value === undefined ? null : value }); },
      function (error) { answer(call.id, { error: text(error) }); });
  }, true);

  // For the drag script, in this world only.
  window.__kavunoInvoke = invoke;
})();
