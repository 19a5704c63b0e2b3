// Adds host_api_global.opener: addresses and folders opened with the system's default handler.
var namespace = Object.freeze({
  openPath: function(path, openWith) {
    return invoke('plugin:opener|open_path', { path: path, with: openWith });
  },
  openUrl: function(url, openWith) {
    return invoke('plugin:opener|open_url', { url: url, with: openWith });
  },
  revealItemInDir: function(path) {
    return invoke('plugin:opener|reveal_item_in_dir', { path: path });
  },
});
