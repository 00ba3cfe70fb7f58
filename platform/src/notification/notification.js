// The page's Notification interface, served by the desktop's notification service.
(function () {
  'use strict';
  const tovira = window.__TOVIRA__;
  if (tovira === undefined || tovira === null || typeof tovira.invoke !== 'function') return;
  // Kept now, so that a page that later replaces these changes nothing here.
  const invoke = tovira.invoke;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const PromiseCtor = Promise;
  const StringCtor = String;
  const TypeErrorCtor = TypeError;
  const defineProperty = Object.defineProperty;
  const ignore = function () {};

  let permission = 'default';

  function call(command, payload) {
    try {
      return invoke(command, payload);
    } catch (e) {
      return PromiseCtor.reject(e);
    }
  }

  apply(then, call('plugin:notification|is_permission_granted', {}), [
    function (granted) {
      if (granted === true) permission = 'granted';
    },
    ignore,
  ]);

  function text(value) {
    return value === undefined || value === null ? undefined : StringCtor(value);
  }

  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) throw new TypeErrorCtor("Failed to construct 'Notification': 1 argument required");
      const given = options === undefined || options === null ? {} : options;
      this.title = StringCtor(title);
      this.body = text(given.body) ?? '';
      this.icon = text(given.icon) ?? '';
      this.tag = text(given.tag) ?? '';
      this.data = given.data === undefined ? null : given.data;
      this.silent = given.silent === undefined ? null : !!given.silent;
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      const sent = { title: this.title, body: this.body, icon: this.icon };
      const sound = text(given.sound);
      if (sound !== undefined) sent.sound = sound;
      if (this.tag !== '') sent.tag = this.tag;
      apply(then, call('plugin:notification|notify', { options: sent }), [undefined, ignore]);
    }

    close() {}

    static get permission() {
      return permission;
    }

    static requestPermission(callback) {
      const asked = apply(then, call('plugin:notification|request_permission', {}), [
        function (answer) {
          if (answer === 'granted' || answer === 'denied' || answer === 'default') permission = answer;
          return permission;
        },
        function () {
          return permission;
        },
      ]);
      if (typeof callback === 'function') apply(then, asked, [callback]);
      return asked;
    }
  }

  defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true, enumerable: false });
})();
