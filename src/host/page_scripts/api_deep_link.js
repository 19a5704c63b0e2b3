// Adds host_api_global.deepLink: the link this program was started with, for pages that may ask.
var namespace = Object.freeze({
  getCurrent: function() {
    return invoke('plugin:deep-link|get_current');
  },
  isRegistered: function(protocol) {
    return invoke('plugin:deep-link|is_registered', { protocol: protocol });
  },
  onOpenUrl: function(handler) {
    return api.event.listen('deep-link://new-url', function(event) {
      handler(event.payload);
    });
  },
  register: function(protocol) {
    return invoke('plugin:deep-link|register', { protocol: protocol });
  },
  unregister: function(protocol) {
    return invoke('plugin:deep-link|unregister', { protocol: protocol });
  },
});
