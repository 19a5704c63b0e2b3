// Adds host_api_global.updater: the update check and installation, for pages that may ask.
function Update(metadata) {
  this.rid = metadata.rid;
  this.currentVersion = metadata.currentVersion;
  this.version = metadata.version;
  this.date = metadata.date;
  this.body = metadata.body;
  this.rawJson = metadata.rawJson;
}
Update.prototype.download = function() {
  return invoke('plugin:updater|download', { rid: this.rid });
};
Update.prototype.install = function() {
  return invoke('plugin:updater|install', { rid: this.rid });
};
Update.prototype.downloadAndInstall = function() {
  return invoke('plugin:updater|download_and_install', { rid: this.rid });
};
var namespace = Object.freeze({
  Update: Update,
  check: function(options) {
    return invoke('plugin:updater|check', options || {}).then(function(metadata) {
      return metadata ? new Update(metadata) : null;
    });
  },
});
