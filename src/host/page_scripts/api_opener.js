// Adds host_api_global.opener: addresses and folders opened with the system's default handler.
(function () {
  'use strict';
  var api = window.host_api_global;
  if (!api || !api.core || typeof api.core.invoke !== 'function') {
    return;
  }
  var invoke = api.core.invoke;
  var namespace = Object.freeze({
    openPath: function (path, openWith) {
      return invoke('plugin:opener|open_path', { path: path, with: openWith });
    },
    openUrl: function (url, openWith) {
      return invoke('plugin:opener|open_url', { url: url, with: openWith });
    },
    revealItemInDir: function (path) {
      return invoke('plugin:opener|reveal_item_in_dir', { path: path });
    },
  });
  try {
    Object.defineProperty(api, 'opener', {
      value: namespace,
      enumerable: false,
      writable: false,
      configurable: false,
    });
  } catch (e) {
    // Already there: the first one stays.
  }
})();
