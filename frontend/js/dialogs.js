// In-page dialogs in place of the browser's alert, confirm and prompt: a modal <dialog> that keeps
// the focus inside, closes with Esc (as a "no"), and answers through a promise.
(function () {
  'use strict';
  let open = null;  // at most one dialog at a time; a second request waits for the first

  function build(kind, message, value) {
    const dialog = document.createElement('dialog');
    dialog.className = 'page-dialog';
    dialog.setAttribute('aria-labelledby', 'page-dialog-text');
    const form = document.createElement('form');
    form.method = 'dialog';
    const text = document.createElement('p');
    text.id = 'page-dialog-text';
    text.className = 'page-dialog-text';
    text.textContent = message;
    form.append(text);
    let field = null;
    if (kind === 'prompt') {
      field = document.createElement('input');
      field.type = 'text';
      field.className = 'page-dialog-input';
      field.value = value || '';
      field.setAttribute('aria-labelledby', 'page-dialog-text');
      form.append(field);
    }
    const buttons = document.createElement('div');
    buttons.className = 'page-dialog-buttons';
    if (kind !== 'alert') {
      const cancel = document.createElement('button');
      cancel.type = 'submit';
      cancel.value = 'cancel';
      cancel.className = 'page-dialog-cancel';
      cancel.textContent = '取消';
      buttons.append(cancel);
    }
    const ok = document.createElement('button');
    ok.type = 'submit';
    ok.value = 'ok';
    ok.className = 'primary page-dialog-ok';
    ok.textContent = '确定';
    buttons.append(ok);
    form.append(buttons);
    dialog.append(form);
    return {dialog: dialog, field: field, ok: ok};
  }

  function show(kind, message, value) {
    const previous = open || Promise.resolve();
    const shown = previous.then(function () {
      return new Promise(function (resolve) {
        const parts = build(kind, message, value);
        const returnFocus = document.activeElement;
        document.body.append(parts.dialog);
        parts.dialog.addEventListener('close', function () {
          const yes = parts.dialog.returnValue === 'ok';
          parts.dialog.remove();
          if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === 'function') returnFocus.focus();
          if (kind === 'prompt') resolve(yes ? parts.field.value : null);
          else resolve(kind === 'confirm' ? yes : undefined);
        });
        parts.dialog.showModal();
        if (parts.field) {
          parts.field.focus();
          parts.field.select();
        } else {
          parts.ok.focus();
        }
      });
    });
    open = shown.then(function () {}, function () {});
    return shown;
  }

  window.Parlora.dialogs = {
    alert: function (message) { return show('alert', message); },
    confirm: function (message) { return show('confirm', message); },
    // The text typed, or null when cancelled.
    prompt: function (message, value) { return show('prompt', message, value); },
    isOpen: function () { return document.querySelector('dialog.page-dialog[open]') !== null; },
  };
})();
