// The chat page's extension points. parlora.js announces what happens on the page (a bubble shown,
// a reply rendered or ended, a session entry made, a session opened) and asks for what it sends;
// the feature modules, loaded between this file and parlora.js, listen and answer.
window.Parlora = (function () {
  'use strict';
  const listeners = {};
  const filters = {};
  function run(name, fn, args) {
    try {
      return fn.apply(null, args);
    } catch (e) {
      console.warn('a page feature failed on', name, e);
      return undefined;
    }
  }
  return {
    on: function (name, fn) { (listeners[name] = listeners[name] || []).push(fn); },
    emit: function (name) {
      const args = Array.prototype.slice.call(arguments, 1);
      for (const fn of listeners[name] || []) run(name, fn, args);
    },
    // A value passed through every transformer registered under the name, in order.
    transform: function (name, fn) { (filters[name] = filters[name] || []).push(fn); },
    filter: function (name, value) {
      const rest = Array.prototype.slice.call(arguments, 2);
      for (const fn of filters[name] || []) {
        const next = run(name, fn, [value].concat(rest));
        if (next !== undefined) value = next;
      }
      return value;
    },
    // parlora.js's own functions the features call (send again, the HTTP helper, ...).
    core: {},
    // The row of actions under a bubble (copy, regenerate, the alternatives), made on first use.
    messageActions: function (el) {
      let actions = el.querySelector('.message-actions');
      if (!actions) {
        actions = document.createElement('div');
        actions.className = 'message-actions';
        el.querySelector('.message-body').append(actions);
      }
      return actions;
    },
  };
})();
