// Adds host_api_global.dialog: native file and message dialogs.
function messageCommand(command) {
  return function(message, options) {
    var settings = typeof options === 'string' ? { title: options } : options || {};
    return invoke('plugin:dialog|' + command, {
      message: String(message),
      title: settings.title,
      kind: settings.kind,
      okLabel: settings.okLabel,
      cancelLabel: settings.cancelLabel,
    });
  };
}
var namespace = Object.freeze({
  ask: messageCommand('ask'),
  confirm: messageCommand('confirm'),
  message: messageCommand('message'),
  open: function(options) {
    return invoke('plugin:dialog|open', { options: options || {} });
  },
  save: function(options) {
    return invoke('plugin:dialog|save', { options: options || {} });
  },
});
