// Renaming a session from its sidebar entry: the pencil asks for the new title in a dialog and sends
// it to the server (PATCH /api/sessions/{id}); the entry shows the new title once the server agrees.
(function () {
  'use strict';
  const P = window.Parlora;
  const MAX_TITLE = 100;

  function cut(text) {
    const chars = Array.from(String(text));
    return chars.length > 30 ? chars.slice(0, 30).join('') + '...' : chars.join('');
  }

  async function rename(entry, id) {
    const label = entry.querySelector('.history-title');
    const current = entry.dataset.title || label.title || label.textContent;
    const typed = await P.dialogs.prompt('重命名会话', current);
    if (typed === null) return;
    const title = Array.from(typed.trim()).slice(0, MAX_TITLE).join('');
    if (!title || title === current) return;
    let ok = false;
    let saved = title;
    try {
      const res = await fetch('/api/sessions/' + encodeURIComponent(id), {
        method: 'PATCH',
        credentials: 'same-origin',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({title: title}),
      });
      const reply = await res.json().catch(function () { return null; });
      ok = res.ok && (!reply || reply.code === undefined || reply.code === 200);
      // The title as the server keeps it.
      if (ok && reply && reply.data && typeof reply.data.title === 'string' && reply.data.title) saved = reply.data.title;
    } catch (e) {
      ok = false;
    }
    if (!ok) {
      await P.dialogs.alert('重命名失败，请稍后重试');
      return;
    }
    label.textContent = cut(saved);
    label.title = saved;
    entry.dataset.title = saved;
  }

  P.on('session-entry', function (entry, id) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'history-rename';
    button.title = '重命名会话';
    button.setAttribute('aria-label', '重命名会话');
    button.textContent = '✎';
    button.addEventListener('click', function (event) {
      event.stopPropagation();
      rename(entry, id);
    });
    const del = entry.querySelector('.history-delete');
    if (del) del.before(button);
    else entry.append(button);
  });
})();
