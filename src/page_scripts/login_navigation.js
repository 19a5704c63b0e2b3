// Evaluated in window "main" when an upload failed for want of a valid sign-in. A page of the web
// application starts its own sign-in redirect; any other page goes to the web application's
// dashboard. The built-in web origin is filled in at run time, as for the platform script.
(function() {
'use strict';
var element = document.querySelector('#app');
var instance = element && element.__vue_app__;
var config = instance && instance.config;
var properties = config && config.globalProperties;
var client = properties && properties.$auth0;
if (client && typeof client.loginWithRedirect === 'function') {
  client.loginWithRedirect();
  return;
}
var origin = window.__PELMORA_WEB_ORIGIN || '__WEB_ORIGIN__';
window.location.href = origin + '/dashboard?source=app';
})();
