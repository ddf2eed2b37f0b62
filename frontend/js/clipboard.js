// Copying text for the page's copy buttons: the asynchronous clipboard where the page is a secure
// context, else a selected off-screen text box and the copy command. The button says so briefly.
(function () {
  'use strict';
  function fallbackCopy(text) {
    const box = document.createElement('textarea');
    box.value = text;
    box.setAttribute('readonly', '');
    box.className = 'offscreen';
    document.body.append(box);
    box.select();
    let done = false;
    try {
      done = document.execCommand('copy');
    } catch (e) {
      done = false;
    }
    box.remove();
    return done ? Promise.resolve() : Promise.reject(new Error('copy refused'));
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(function () { return fallbackCopy(text); });
    }
    return fallbackCopy(text);
  }

  // A button that copies what `textOf()` gives when pressed.
  function copyButton(className, label, textOf) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'copy-button ' + className;
    button.textContent = label;
    button.setAttribute('aria-label', label);
    let timer = 0;
    button.addEventListener('click', function (event) {
      event.stopPropagation();
      copyText(textOf()).then(function () {
        button.textContent = '已复制';
      }, function () {
        button.textContent = '复制失败';
      }).then(function () {
        clearTimeout(timer);
        timer = setTimeout(function () { button.textContent = label; }, 1500);
      });
    });
    return button;
  }

  window.Parlora.clipboard = {copyText: copyText, copyButton: copyButton};
})();
