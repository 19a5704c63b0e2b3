// A small stand-in of the DOM for page scripts: elements with text, classes, attributes, children
// and listeners. Markup and style attributes throw, so a script that would put text in as markup,
// or style an element through an attribute the page's policy blocks, fails its test.

function refuse(what) {
  throw new Error(`${what} is not allowed on the local pages`);
}

export class FakeElement {
  constructor(doc, tagName, id = "") {
    this.ownerDocument = doc;
    this.tagName = tagName.toUpperCase();
    this.id = id;
    this.children = [];
    this.parentNode = null;
    this.ownText = "";
    this.className = "";
    this.hidden = false;
    this.disabled = false;
    this.title = "";
    this.value = "";
    this.type = "";
    this.tabIndex = -1;
    this.isContentEditable = false;
    this.attributes = new Map();
    this.listeners = new Map();
  }

  get classList() {
    const names = () => this.className.split(/\s+/).filter(Boolean);
    const store = (list) => {
      this.className = list.join(" ");
    };
    return {
      contains: (name) => names().includes(name),
      add: (...added) => store([...new Set([...names(), ...added])]),
      remove: (...removed) => store(names().filter((n) => !removed.includes(n))),
      toggle: (name, force) => {
        const on = force === undefined ? !names().includes(name) : Boolean(force);
        store(on ? [...new Set([...names(), name])] : names().filter((n) => n !== name));
        return on;
      },
    };
  }

  get textContent() {
    return this.ownText + this.children.map((child) => child.textContent).join("");
  }
  set textContent(value) {
    this.replaceChildren();
    this.ownText = value === null || value === undefined ? "" : String(value);
  }
  get innerHTML() {
    return refuse("innerHTML");
  }
  set innerHTML(_) {
    refuse("innerHTML");
  }
  set outerHTML(_) {
    refuse("outerHTML");
  }
  insertAdjacentHTML() {
    refuse("insertAdjacentHTML");
  }

  setAttribute(name, value) {
    if (String(name).toLowerCase() === "style") refuse("a style attribute");
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  append(...nodes) {
    for (const node of nodes) {
      if (!(node instanceof FakeElement)) throw new Error("append takes elements only here");
      node.remove();
      node.parentNode = this;
      this.children.push(node);
    }
  }
  replaceChildren(...nodes) {
    for (const child of this.children) child.parentNode = null;
    this.children = [];
    this.ownText = "";
    this.append(...nodes);
  }
  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.children;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }

  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }
  // Runs the listeners here and up through the parents, then the document's; returns the event.
  dispatch(type, init = {}) {
    const event = {
      type,
      target: this,
      defaultPrevented: false,
      stopped: false,
      preventDefault() {
        this.defaultPrevented = true;
      },
      stopPropagation() {
        this.stopped = true;
      },
      ...init,
    };
    for (let node = this; node && !event.stopped; node = node.parentNode) {
      for (const listener of node.listeners.get(type) ?? []) listener(event);
    }
    if (!event.stopped) this.ownerDocument.dispatch(type, event);
    return event;
  }
  click(init) {
    return this.dispatch("click", init);
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  select() {
    this.selectedAll = true;
  }
  scrollIntoView(options) {
    this.scrolledWith = options;
  }

  // For the tests: every element below this one, depth first.
  descendants() {
    return this.children.flatMap((child) => [child, ...child.descendants()]);
  }
}

export class FakeDocument {
  constructor() {
    this.byId = new Map();
    this.listeners = new Map();
    this.body = new FakeElement(this, "body");
    this.activeElement = this.body;
  }
  getElementById(id) {
    return this.byId.get(id) ?? null;
  }
  createElement(tagName) {
    return new FakeElement(this, tagName);
  }
  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }
  dispatch(type, event) {
    for (const listener of this.listeners.get(type) ?? []) listener(event);
  }
  // A key pressed with the focus where it is now.
  keyDown(key, modifiers = {}) {
    const event = { type: "keydown", key, target: this.activeElement, ...modifiers };
    return this.activeElement.dispatch("keydown", event);
  }
}

// A document holding one element for each id of the page's markup, with its tag and its hidden
// attribute, so that a view finds exactly the elements the real page has.
export function documentFromPage(html) {
  const doc = new FakeDocument();
  const markup = html.replace(/<script>[\s\S]*?<\/script>/g, "");
  for (const match of markup.matchAll(/<([a-z][a-z0-9]*)\b([^>]*)>/g)) {
    const id = /\sid="([^"]+)"/.exec(match[2])?.[1];
    if (!id) continue;
    if (doc.byId.has(id)) throw new Error(`the page has the id ${id} twice`);
    const element = new FakeElement(doc, match[1], id);
    element.hidden = /\shidden(\s|$|=)/.test(match[2]);
    doc.byId.set(id, element);
  }
  return doc;
}
