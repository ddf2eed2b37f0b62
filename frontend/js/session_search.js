// A search box above the session list: entries whose title does not contain the typed text (case
// ignored) are hidden, and so are day groups left without a visible entry.
(function () {
  'use strict';
  const historyEl = document.getElementById('chat-history');
  const header = document.querySelector('.sidebar-header');
  const search = document.createElement('input');
  search.type = 'search';
  search.id = 'session-search';
  search.className = 'session-search';
  search.placeholder = '搜索会话';
  search.setAttribute('aria-label', '搜索会话');
  search.autocomplete = 'off';
  const none = document.createElement('div');
  none.className = 'history-no-match';
  none.textContent = '没有匹配的会话';
  none.hidden = true;
  if (header) header.append(search);

  function titleOf(entry) {
    const label = entry.querySelector('.history-title');
    return (entry.dataset.title || (label && (label.title || label.textContent)) || '').toLowerCase();
  }

  let applying = false;
  function apply() {
    if (applying) return;
    applying = true;
    const query = search.value.trim().toLowerCase();
    let group = null;
    let groupShown = false;
    let shown = 0;
    const close = function () { if (group) group.hidden = !groupShown; };
    for (const el of Array.from(historyEl.children)) {
      if (el.classList.contains('history-group-title')) {
        close();
        group = el;
        groupShown = query === '';
      } else if (el.classList.contains('history-item')) {
        const match = query === '' || titleOf(el).includes(query);
        el.hidden = !match;
        if (match) {
          groupShown = true;
          ++shown;
        }
      }
    }
    close();
    const entries = historyEl.querySelectorAll('.history-item').length;
    none.hidden = query === '' || entries === 0 || shown > 0;
    if (!none.isConnected || none.nextSibling) historyEl.append(none);
    applying = false;
  }

  search.addEventListener('input', apply);
  search.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && search.value) {
      event.stopPropagation();
      search.value = '';
      apply();
    }
  });
  // The list is rebuilt and grows as sessions load and start: filter what arrives.
  new MutationObserver(function () { if (search.value.trim()) apply(); else if (!none.hidden) apply(); })
    .observe(historyEl, {childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['title']});
})();
