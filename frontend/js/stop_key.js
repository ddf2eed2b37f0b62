// Esc stops the reply being awaited, as the stop button does (unless a dialog takes the key).
(function () {
  'use strict';
  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
    if (window.Parlora.dialogs && window.Parlora.dialogs.isOpen()) return;
    const stop = document.getElementById('stop-button');
    if (stop && !stop.hidden) {
      event.preventDefault();
      stop.click();
    }
  });
})();
