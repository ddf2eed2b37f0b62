// The time of each message, shown under it while the pointer or the focus is on the
// message, with the full date and time as its tooltip.
(function () {
  'use strict';
  const pad = function (n) { return String(n).padStart(2, '0'); };

  window.Parlora.on('message', function (el, opts) {
    const when = new Date(opts.time > 0 ? opts.time : Date.now());
    if (isNaN(when.getTime())) return;
    const now = new Date();
    const date = when.getFullYear() + '-' + pad(when.getMonth() + 1) + '-' + pad(when.getDate());
    const clock = pad(when.getHours()) + ':' + pad(when.getMinutes());
    const sameDay = when.toDateString() === now.toDateString();
    const time = document.createElement('time');
    time.className = 'message-time';
    time.dateTime = when.toISOString();
    time.textContent = sameDay ? clock : date + ' ' + clock;
    time.title = date + ' ' + clock + ':' + pad(when.getSeconds());
    window.Parlora.messageActions(el).append(time);
  });
})();
