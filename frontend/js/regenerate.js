// Regenerating the last reply: the last own message goes out again in the same session, and the new
// reply is shown as an alternative to the earlier one (‹ 2/2 ›); both stay in the session's record.
// A reopened session shows them the same way: an own message that repeats the one just before it,
// with only replies in between, is such a regeneration.
(function () {
  'use strict';
  const P = window.Parlora;
  const messagesEl = document.getElementById('messages');
  let pendingGroup = null;  // the alternatives the reply on its way joins
  let groups = 0;

  function replies() {
    return Array.from(messagesEl.querySelectorAll('.message.assistant:not(.thinking)'));
  }
  function lastOwn() {
    const own = messagesEl.querySelectorAll('.message.user');
    return own.length ? own[own.length - 1] : null;
  }
  function members(group) {
    return Array.from(messagesEl.querySelectorAll('.message[data-alternatives="' + group + '"]'));
  }

  function show(group, index) {
    const list = members(group);
    list.forEach(function (el, i) {
      el.hidden = i !== index;
      const pager = el.querySelector('.alternatives');
      if (!pager) return;
      pager.querySelector('.alternatives-count').textContent = (i + 1) + '/' + list.length;
      pager.querySelector('.alternatives-prev').disabled = i === 0;
      pager.querySelector('.alternatives-next').disabled = i === list.length - 1;
    });
    return list[index];
  }

  function pager(el, group) {
    const box = document.createElement('span');
    box.className = 'alternatives';
    box.setAttribute('role', 'group');
    box.setAttribute('aria-label', '回复版本');
    const prev = document.createElement('button');
    prev.type = 'button';
    prev.className = 'alternatives-prev';
    prev.textContent = '‹';
    prev.setAttribute('aria-label', '上一个回复');
    const count = document.createElement('span');
    count.className = 'alternatives-count';
    count.tabIndex = -1;
    const next = document.createElement('button');
    next.type = 'button';
    next.className = 'alternatives-next';
    next.textContent = '›';
    next.setAttribute('aria-label', '下一个回复');
    // The focus moves with the shown reply, to the same arrow (or the other one at either end).
    const step = function (by) {
      const list = members(group);
      const shown = show(group, Math.max(0, Math.min(list.length - 1, list.indexOf(el) + by)));
      const same = shown.querySelector(by < 0 ? '.alternatives-prev' : '.alternatives-next');
      const other = shown.querySelector(by < 0 ? '.alternatives-next' : '.alternatives-prev');
      (same.disabled ? other : same).focus();
    };
    prev.addEventListener('click', function () { step(-1); });
    next.addEventListener('click', function () { step(1); });
    box.append(prev, count, next);
    return box;
  }

  // Makes `el` the newest alternative of the reply `earlier` (which may already have some).
  function join(earlier, el) {
    let group = earlier.dataset.alternatives;
    if (!group) {
      group = String(++groups);
      earlier.dataset.alternatives = group;
      P.messageActions(earlier).append(pager(earlier, group));
    }
    el.dataset.alternatives = group;
    P.messageActions(el).append(pager(el, group));
    const list = members(group);
    show(group, list.length - 1);
  }

  // The regenerate button lives on the last reply only, once it has ended.
  function placeButton() {
    for (const b of messagesEl.querySelectorAll('.regenerate')) b.remove();
    if (P.core.isWaiting && P.core.isWaiting()) return;
    const list = replies().filter(function (el) { return !el.hidden && !el.classList.contains('streaming'); });
    const last = list[list.length - 1];
    const own = lastOwn();
    if (!last || !own || !(own.compareDocumentPosition(last) & Node.DOCUMENT_POSITION_FOLLOWING)) return;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'regenerate';
    button.textContent = '重新生成';
    button.setAttribute('aria-label', '重新生成');
    button.addEventListener('click', function () {
      const question = lastOwn();
      if (!question || !P.core.resend(question.parloraContent)) return;
      pendingGroup = last;
      button.remove();
    });
    const actions = P.messageActions(last);
    const copy = actions.querySelector('.copy-reply');
    if (copy) copy.after(button);
    else actions.prepend(button);
  }

  P.on('message', function (el, opts) {
    if (opts.own) el.parloraContent = opts.content !== undefined && opts.content !== null ? opts.content : opts.text;
  });
  // The first reply shown after regenerating joins the earlier one.
  P.on('message-shown', function (el, opts) {
    if (opts.own) {
      pendingGroup = null;
      return;
    }
    if (opts.status === 'thinking' || el.classList.contains('thinking') || !pendingGroup) return;
    const earlier = pendingGroup;
    pendingGroup = null;
    if (earlier.isConnected) join(earlier, el);
  });
  P.on('reply-end', placeButton);
  P.on('waiting', function (waiting) {
    if (waiting) {
      for (const b of messagesEl.querySelectorAll('.regenerate')) b.remove();
    } else {
      // A reply that ended without any bubble of its own (stopped early) joins nothing.
      pendingGroup = null;
      setTimeout(placeButton, 0);
    }
  });

  function sameContent(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

  P.on('session-opened', function () {
    let previousOwn = null;
    let repliesSince = [];
    for (const el of Array.from(messagesEl.children)) {
      if (el.classList.contains('user')) {
        if (previousOwn && repliesSince.length > 0 && sameContent(previousOwn.parloraContent, el.parloraContent)) {
          el.remove();  // the question asked again: its reply joins the earlier ones
          pendingGroup = repliesSince[repliesSince.length - 1];
          repliesSince = [];
          continue;
        }
        previousOwn = el;
        repliesSince = [];
      } else if (el.classList.contains('assistant') && !el.classList.contains('thinking')) {
        if (pendingGroup) {
          join(pendingGroup, el);
          pendingGroup = null;
        }
        repliesSince.push(el);
      }
    }
    pendingGroup = null;
    placeButton();
  });
})();
