// Runs the token extraction script, as the shell dispatches it, against stand-ins of the web
// application's page: the store, the sign-in SDK and the SDK's stored entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import vm from 'node:vm';

const script = execFileSync(process.env.TOKEN_SCRIPT_DUMP, { encoding: 'utf8' });
// Session cookies (no Max-Age, no Expires): the web view's persistent store never writes them.
const ATTRS = '; path=/; SameSite=Lax';
const token = (value) => `__pmtoken=${value}${ATTRS}`;
const error = (code) => `__pmtoken_error=${code}${ATTRS}`;

function storage(entries) {
  const keys = Object.keys(entries);
  return {
    get length() { return keys.length; },
    key: (i) => keys[i] ?? null,
    getItem: (k) => (k in entries ? entries[k] : null),
  };
}

function appWith(globalProperties) {
  return { __vue_app__: { config: { globalProperties } } };
}

// Runs the script once and returns the cookie writes made by the time every promise settled.
async function run({ app = null, localStorage, querySelector } = {}) {
  const writes = [];
  const document = {
    querySelector: querySelector ?? ((selector) => (selector === '#app' ? app : null)),
    set cookie(value) { writes.push(value); },
  };
  const context = { document };
  if (localStorage !== undefined) context.localStorage = localStorage;
  vm.runInNewContext(script, context);
  await new Promise((resolve) => setImmediate(resolve));
  return writes;
}

const sdk = (outcome) => ({ getAccessTokenSilently: outcome });
const entry = (body) => JSON.stringify({ body });

const cases = [
  ['store token wins over everything', {
    app: appWith({ $store: { state: { token: 'store-tok' } }, $auth0: sdk(async () => 'sdk-tok') }),
    localStorage: storage({ '@@auth0spajs@@::c': entry({ access_token: 'ls-tok' }) }),
  }, [token('store-tok')]],
  ['empty store token falls through to the SDK', {
    app: appWith({ $store: { state: { token: '' } }, $auth0: sdk(async () => 'sdk-tok') }),
  }, [token('sdk-tok')]],
  ['non-text store token falls through', {
    app: appWith({ $store: { state: { token: 42 } } }),
    localStorage: storage({}),
  }, [error('not_authenticated')]],
  ['SDK resolving without a token', { app: appWith({ $auth0: sdk(async () => undefined) }) },
    [error('sdk_no_token')]],
  ['SDK failure with an error code', {
    app: appWith({ $auth0: sdk(async () => { throw { error: 'login_required', message: 'm' }; }) }),
  }, [error('sdk_error_login_required')]],
  ['SDK failure with only a message', {
    app: appWith({ $auth0: sdk(async () => { throw new Error('network down'); }) }),
  }, [error('sdk_error_network down')]],
  ['SDK failure with nothing to say', {
    app: appWith({ $auth0: sdk(async () => { throw {}; }) }),
  }, [error('sdk_error_unknown')]],
  ['SDK object without the function uses the stored entry', {
    app: appWith({ $auth0: {} }),
    localStorage: storage({ '@@auth0spajs@@::c::aud': entry({ access_token: 'ls-tok' }) }),
  }, [token('ls-tok')]],
  ['no application element reads the stored entry', {
    localStorage: storage({ other: 'x', '@@auth0spajs@@::c::aud': entry({ access_token: 'ls-tok' }) }),
  }, [token('ls-tok')]],
  ['first matching key decides', {
    localStorage: storage({
      '@@auth0spajs@@::a': entry({}),
      '@@auth0spajs@@::b': entry({ access_token: 'later' }),
    }),
  }, [error('no_access_token')]],
  ['empty stored entry', { localStorage: storage({ '@@auth0spajs@@::a': '' }) },
    [error('no_access_token')]],
  ['stored entry that is not JSON', { localStorage: storage({ '@@auth0spajs@@::a': '{oops' }) },
    [error('parse_failed')]],
  ['no SDK entry', { localStorage: storage({ 'x@@auth0spajs@@': entry({ access_token: 't' }) }) },
    [error('not_authenticated')]],
  ['no storage at all', {}, [error('not_authenticated')]],
  ['a throwing page', { querySelector: () => { throw new Error('boom'); } },
    [error('script_error')]],
];

for (const [name, page, expected] of cases) {
  test(name, async () => {
    assert.deepEqual(await run(page), expected);
  });
}

test('the SDK answer is written only when it settles', async () => {
  let settle;
  const pending = new Promise((resolve) => { settle = resolve; });
  const writes = [];
  const document = {
    querySelector: () => appWith({ $auth0: sdk(() => pending) }),
    set cookie(value) { writes.push(value); },
  };
  vm.runInNewContext(script, { document });
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(writes, []);
  settle('late-tok');
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(writes, [token('late-tok')]);
});
