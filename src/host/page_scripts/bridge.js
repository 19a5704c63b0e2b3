// The host's end of the page bridge. Runs in an isolated script world at the start of every
// top-frame document, so neither the page nor any subframe can reach the native channel itself.
// The page asks through DOM events; every call leaves stamped with this document's URL and the
// process's invoke key, which the page never sees.
(function () {
  'use strict';
  var key = __PELMORA_INVOKE_KEY__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.pelmora_bridge;
  if (!channel) {
    return;
  }
  var doc = document;
  var parse = JSON.parse;
  var stringify = JSON.stringify;

  function answer(id, reply) {
    doc.dispatchEvent(
      new CustomEvent('pelmora-bridge-answer', {
        detail: stringify({ id: id, ok: reply.ok, value: reply.value }),
      }),
    );
  }

  doc.addEventListener('pelmora-bridge-call', function (event) {
    var call;
    try {
      call = parse(String(event.detail));
    } catch (e) {
      return;
    }
    if (!call || typeof call.id !== 'number' || typeof call.cmd !== 'string') {
      return;
    }
    var message = stringify({
      key: key,
      url: String(location.href),
      cmd: call.cmd,
      args: call.args === undefined ? {} : call.args,
    });
    channel.postMessage(message).then(
      function (text) {
        // No text: the host dropped the call and it stays unanswered.
        if (typeof text !== 'string') {
          return;
        }
        var reply;
        try {
          reply = parse(text);
        } catch (e) {
          return;
        }
        if (reply && typeof reply.ok === 'boolean') {
          answer(call.id, reply);
        }
      },
      function () {},
    );
  });

  // The host hands events for this document's listeners in here.
  window.__pelmoraDeliverEvent = function (text) {
    doc.dispatchEvent(new CustomEvent('pelmora-bridge-event', { detail: String(text) }));
  };
})();
