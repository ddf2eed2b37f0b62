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
      // A plain button: Enter in the text field submits with the OK button.
      const cancel = document.createElement('button');
      cancel.type = 'button';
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
    return {dialog: dialog, field: field, ok: ok, cancel: buttons.querySelector('.page-dialog-cancel')};
  }

  function show(kind, message, value) {
    const previous = open || Promise.resolve();
    const shown = previous.then(function () {
      return new Promise(function (resolve) {
        const parts = build(kind, message, value);
        const returnFocus = document.activeElement;
        document.body.append(parts.dialog);
        let done = false;
        // Answered as the button is pressed (not later, when the browser reports the close), so
        // whatever asked goes on before anything else happens on the page.
        const finish = function (yes) {
          if (done) return;
          done = true;
          if (parts.dialog.open) parts.dialog.close();
          parts.dialog.remove();
          if (returnFocus && returnFocus.isConnected && typeof returnFocus.focus === 'function') returnFocus.focus();
          if (kind === 'prompt') resolve(yes ? parts.field.value : null);
          else resolve(kind === 'confirm' ? yes : undefined);
        };
        parts.dialog.querySelector('form').addEventListener('submit', function (event) {
          event.preventDefault();
          finish(true);
        });
        if (parts.cancel) parts.cancel.addEventListener('click', function () { finish(false); });
        // Esc, or the dialog closed any other way: a "no".
        parts.dialog.addEventListener('close', function () { finish(false); });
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
