// The link opener's page-side link handling: on a local page, a plain primary click on an
// http(s), mailto or tel link that would open a new window (target "_blank", or Ctrl or Shift
// held) goes to the system's default handler instead. Remote pages keep their clicks: they may
// not call the opener.
(function() {
'use strict';
var localOrigin = '@PELMORA_PAGE_LOCAL_APP_ORIGIN@';
var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
var api = window.host_api_global;
if (!api || !api.core || typeof api.core.invoke !== 'function') {
  return;
}
var invoke = api.core.invoke;
var here;
try {
  here = window.location.protocol + '//' + window.location.host;
} catch (e) {
  return;
}
if (here !== localOrigin) {
  return;
}

function linkOf(node) {
  while (node && node.nodeType === 1) {
    if (node.tagName === 'A' || node.tagName === 'AREA') {
      return node;
    }
    node = node.parentNode;
  }
  return null;
}

window.addEventListener('click', function(event) {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
    return;
  }
  var link = linkOf(event.target);
  if (!link || !link.href) {
    return;
  }
  if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) {
    return;
  }
  var url;
  try {
    url = new URL(link.href);
  } catch (e) {
    return;
  }
  if (schemes.indexOf(url.protocol) === -1) {
    return;
  }
  event.preventDefault();
  invoke('plugin:opener|open_url', { url: link.href })
      .then(
          function() {},
          function() {},
      );
});
})();
