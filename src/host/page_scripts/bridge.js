// The host's end of the page bridge. Runs in an isolated script world at the start of every
// top-frame document, so neither the page nor any subframe can reach the native channel itself.
// The page asks through DOM events; every call leaves stamped with this document's URL, a token of
// this document's own and the process's invoke key, neither of which the page sees. Events come
// back with the token of the document they are for, and no other document takes them.
(function() {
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
// The host may still send what it meant for the document before this one in the same process.
var token = '';
var bytes = crypto.getRandomValues(new Uint8Array(16));
for (var i = 0; i < bytes.length; i++) {
  token += (bytes[i] + 256).toString(16).slice(1);
}

function answer(id, reply) {
  doc.dispatchEvent(
      new CustomEvent('pelmora-bridge-answer', {
        detail: stringify({ id: id, ok: reply.ok, value: reply.value }),
      }),
  );
}

doc.addEventListener('pelmora-bridge-call', function(event) {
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
    doc: token,
    cmd: call.cmd,
    args: call.args === undefined ? {} : call.args,
  });
  channel.postMessage(message).then(
      function(text) {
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
      function() {},
  );
});

// The host hands events for a document's listeners in here.
window.__pelmoraDeliverEvent = function(to, text) {
  if (to !== token) {
    return;
  }
  doc.dispatchEvent(new CustomEvent('pelmora-bridge-event', { detail: String(text) }));
};
})();
