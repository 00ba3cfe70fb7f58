// Link clicks that ask for a new tab or window go to the desktop's default handler
// instead. The listener sits on the window in the bubbling phase, so the page's own
// handlers run first and can still cancel the click.
(function () {
  'use strict';
  const tovira = window.__TOVIRA__;
  if (tovira === undefined || tovira === null || typeof tovira.invoke !== 'function') return;
  // Kept now, so that a page that later replaces these changes nothing here.
  const invoke = tovira.invoke;
  const apply = Reflect.apply;
  const URLCtor = URL;
  const addEventListener = EventTarget.prototype.addEventListener;
  const composedPath = Event.prototype.composedPath;
  const preventDefault = Event.prototype.preventDefault;
  const toUpperCase = String.prototype.toUpperCase;
  const then = Promise.prototype.then;
  const ignore = function () {};

  function nearestAnchor(event) {
    const path = apply(composedPath, event, []);
    for (let i = 0; i < path.length; i++) {
      const name = path[i].nodeName;
      if (typeof name === 'string' && apply(toUpperCase, name, []) === 'A') return path[i];
    }
    return null;
  }

  function onClick(event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = nearestAnchor(event);
    if (anchor === null || !anchor.href) return;
    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URLCtor(anchor.href);
    } catch (e) {
      return;
    }
    switch (url.protocol) {
      case 'http:':
      case 'https:':
      case 'mailto:':
      case 'tel:':
        break;
      default:
        return;
    }
    apply(preventDefault, event, []);
    try {
      apply(then, invoke('plugin:opener|open_url', { url: url.href }), [undefined, ignore]);
    } catch (e) {
      // A refused or failed call changes nothing for the page.
    }
  }

  apply(addEventListener, window, ['click', onClick, false]);
})();
