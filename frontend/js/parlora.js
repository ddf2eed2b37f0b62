// The chat page: one WebSocket to the hub, the user's messages and the agents' replies (streamed
// piece by piece, rendered as Markdown), and a sidebar of past sessions from the HTTP API.
(function () {
  'use strict';

  const $ = function (id) { return document.getElementById(id); };
  // The feature modules' extension points (features.js); the page works without them.
  const P = window.Parlora || {on: function () {}, emit: function () {}, filter: function (n, v) { return v; }, core: {}};
  const dialogs = P.dialogs || {
    alert: function (m) { window.alert(m); return Promise.resolve(); },
    confirm: function (m) { return Promise.resolve(window.confirm(m)); },
  };
  const messagesEl = $('messages');
  const welcome = $('welcome');
  const input = $('message-input');
  const sendButton = $('send-button');
  const stopButton = $('stop-button');
  const inputArea = $('input-area');
  const historyEl = $('chat-history');
  const userNameEl = $('user-name');
  const sidebar = $('sidebar');

  const PLACEHOLDER = '给小澈发送消息...';
  const WAITING_PLACEHOLDER = '等待 AI 回复中...';

  const state = {
    ws: null,
    participantId: '',
    channel: '',
    connected: false,
    sessionId: '',
    streaming: null, // the bubble of the reply being streamed
    streamedText: '',
    waiting: false,
  };

  // Raw HTML off: an agent's HTML is shown as text.
  const md = typeof window.markdownit === 'function'
    ? window.markdownit({html: false, linkify: true, typographer: true, breaks: true})
    : null;
  // Table alignment as classes: the page's policy allows no style attributes.
  if (md) {
    md.core.ruler.push('align_classes', function (state) {
      state.tokens.forEach(function (token) {
        const style = token.attrGet('style');
        if (style === null) return;
        token.attrs = token.attrs.filter(function (attr) { return attr[0] !== 'style'; });
        const align = /text-align:\s*(left|center|right)/.exec(style);
        if (align) token.attrJoin('class', 'align-' + align[1]);
      });
    });
  }

  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c];
    });
  }
  function plainHtml(text) { return escapeHtml(text).replace(/\n/g, '<br>'); }
  function markdownHtml(text) { return md ? md.render(String(text)) : plainHtml(text); }

  function userName() {
    const filled = userNameEl.getAttribute('data-username');
    if (filled) return filled;
    const fromAddress = new URLSearchParams(window.location.search).get('user');
    return fromAddress || '用户';
  }
  const name = userName();

  function cut(text) {
    const chars = Array.from(String(text));
    return chars.length > 30 ? chars.slice(0, 30).join('') + '...' : chars.join('');
  }

  // --- messages -----------------------------------------------------------------------------

  function updateWelcome() { welcome.hidden = messagesEl.children.length > 0; }
  function scrollToBottom() { $('chat-container').scrollTop = $('chat-container').scrollHeight; }
  function hideThinking() {
    for (const el of messagesEl.querySelectorAll('.message.thinking')) el.hidden = true;
  }

  // A bubble: own text escaped, everything else rendered as Markdown; names go in as text.
  function showMessage(opts) {
    const status = opts.status || '';
    if (status !== 'thinking') hideThinking();
    const el = document.createElement('div');
    el.className = 'message ' + (opts.own ? 'user' : 'assistant') + (status ? ' ' + status : '');
    const avatar = document.createElement('div');
    avatar.className = 'message-avatar';
    if (opts.own) {
      avatar.textContent = '👤';
    } else {
      const img = document.createElement('img');
      img.src = '/images/logo.png';
      img.width = 24;
      img.alt = '';
      avatar.append(img);
    }
    const body = document.createElement('div');
    body.className = 'message-body';
    const sender = document.createElement('div');
    sender.className = 'message-sender';
    sender.textContent = opts.own ? '我' : (opts.sender || '小澈');
    const content = document.createElement('div');
    content.className = 'message-content';
    body.append(sender, content);
    el.append(avatar, body);
    if (Array.isArray(opts.content)) {
      P.emit('render-parts', content, opts.content, {own: !!opts.own, markdown: markdownHtml});
    } else if (opts.own) {
      content.innerHTML = plainHtml(opts.text || '');
    } else {
      content.innerHTML = markdownHtml(opts.text || '');
      P.emit('rendered', content, opts.text || '');
    }
    messagesEl.append(el);
    P.emit('message', el, opts);
    updateWelcome();
    scrollToBottom();
    return el;
  }

  function endStreaming() {
    if (state.streaming) {
      state.streaming.classList.remove('streaming');
      P.emit('reply-end', state.streaming);
    }
    state.streaming = null;
    state.streamedText = '';
  }

  // While a reply is awaited the text box stays usable for the next message; only sending waits.
  function setWaiting(waiting) {
    state.waiting = waiting;
    input.placeholder = waiting ? WAITING_PLACEHOLDER : PLACEHOLDER;
    sendButton.hidden = waiting;
    stopButton.hidden = !waiting;
    updateSendButton();
    P.emit('waiting', waiting);
    if (!waiting && !(P.dialogs && P.dialogs.isOpen())) input.focus();
  }

  function hasOutgoing() { return input.value.trim() !== '' || P.filter('has-attachments', false); }

  function updateSendButton() {
    const open = state.connected && state.ws && state.ws.readyState === WebSocket.OPEN;
    sendButton.disabled = !(hasOutgoing() && open && state.channel && !state.waiting);
  }

  // --- the WebSocket ------------------------------------------------------------------------

  function connect() {
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(scheme + '//' + window.location.host + '/ws?token=test_' + name + '_' + Date.now());
    state.ws = ws;
    ws.addEventListener('open', function () {
      state.connected = true;
      ws.send(JSON.stringify({type: 'join', channel: 'general', username: name}));
      updateSendButton();
    });
    ws.addEventListener('message', function (event) {
      try {
        receive(JSON.parse(event.data));
      } catch (e) {
        console.warn('dropped a message', e);
      }
    });
    ws.addEventListener('close', function () {
      state.connected = false;
      updateSendButton();
    });
  }

  function receive(msg) {
    state.sessionId = msg.session_id || '';
    if (msg.type === 'connected') {
      state.participantId = (msg.data && msg.data.participant_id) || '';
      userNameEl.textContent = name;
      return;
    }
    if (msg.type === 'join') {
      state.channel = msg.channel || '';
      inputArea.hidden = false;
      updateSendButton();
      input.focus();
      return;
    }
    if (msg.type === 'error') {
      console.error('server error', msg);
      return;
    }
    if (msg.id && msg.channel && msg.from) receiveEnvelope(msg);
  }

  function firstOwnText() {
    const first = messagesEl.querySelector('.message.user .message-content');
    return first ? first.textContent : '';
  }

  function receiveEnvelope(env) {
    const own = env.from === state.participantId;
    if (own && (!env.to || env.to.length === 0)) return;
    const payload = env.payload || {};
    if (payload.type !== 'chat') return;
    const data = payload.data || {};
    const status = data.status || '';
    const text = data.content == null ? '' : String(data.content);
    if (!own && (status === 'reply' || status === 'reasoning')) {
      if (!state.streaming) {
        if (!currentSessionKnown && env.session_id) {
          currentSessionKnown = env.session_id;
          addSessionEntry(env.session_id, firstOwnText());
          highlight(env.session_id);
        }
        state.streamedText = text;
        state.streaming = showMessage({own: false, sender: senderName(env), text: text, status: 'streaming', time: env.unix_millis});
      } else {
        state.streamedText += text;
        const content = state.streaming.querySelector('.message-content');
        content.innerHTML = markdownHtml(state.streamedText);
        P.emit('rendered', content, state.streamedText);
      }
      scrollToBottom();
      return;
    }
    if (!own && (status === 'finished' || status === 'finish')) {
      hideThinking();
      if (state.streaming) endStreaming();
      else showMessage({own: false, sender: senderName(env), text: text, status: status, time: env.unix_millis});
      setWaiting(false);
      return;
    }
    showMessage({own: own, sender: senderName(env), text: text, content: data.content, status: status, time: env.unix_millis});
  }

  // The session the sidebar already shows for this conversation ("" until its first reply).
  let currentSessionKnown = '';

  function senderName(env) {
    return env.from_username || '';
  }

  function send() {
    const text = input.value.trim();
    if (!hasOutgoing()) return;
    if (!state.connected || !state.channel || !state.ws || state.ws.readyState !== WebSocket.OPEN) {
      dialogs.alert('请先等待连接成功');
      return;
    }
    // The text alone, or the text and the attached files as parts.
    const content = P.filter('outgoing-content', text);
    deliver(content);
    showMessage({own: true, text: text, content: content, time: Date.now()});
    input.value = '';
    input.style.height = '';
    updateSendButton();
  }

  // Sends a chat message with this content into the current session (a new one when there is none).
  function deliver(content) {
    setWaiting(true);
    const msg = {channel: state.channel, to: [], payload: {type: 'chat', data: {role: 'user', content: content}}};
    if (state.sessionId) msg.session_id = state.sessionId;
    state.ws.send(JSON.stringify(msg));
    if (!state.sessionId) {
      currentSessionKnown = '';
      loadSessions();
    }
  }

  function stop() {
    if (state.connected && state.channel && state.ws && state.ws.readyState === WebSocket.OPEN) {
      state.ws.send(JSON.stringify({type: 'stop_stream', session_id: state.sessionId || '', channel: state.channel,
                                    payload: {type: 'stop_stream', data: {reason: 'user_requested'}}}));
      hideThinking();
    }
    setWaiting(false);
    endStreaming();
  }

  // --- the session list ---------------------------------------------------------------------

  function api(method, path) {
    return fetch(path, {method: method, credentials: 'same-origin', headers: {'Content-Type': 'application/json'}});
  }

  // "今天", "昨天" or YYYY-MM-DD by the local date.
  function dayTitle(date) {
    const now = new Date();
    const sameDay = function (a, b) {
      return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
    };
    if (sameDay(date, now)) return '今天';
    if (sameDay(date, new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return '昨天';
    const pad = function (n) { return String(n).padStart(2, '0'); };
    return date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
  }

  function groupTitle(text) {
    const el = document.createElement('div');
    el.className = 'history-group-title';
    el.textContent = text;
    return el;
  }

  function showEmptyList() {
    historyEl.replaceChildren(groupTitle('今天'));
    const empty = document.createElement('div');
    empty.className = 'history-empty';
    const icon = document.createElement('span');
    icon.textContent = '💬';
    const label = document.createElement('span');
    label.textContent = '暂无历史记录';
    empty.append(icon, label);
    historyEl.append(empty);
  }

  function sessionEntry(id, title) {
    const el = document.createElement('div');
    el.className = 'history-item';
    el.dataset.sessionId = id;
    const label = document.createElement('button');
    label.type = 'button';
    label.className = 'history-title';
    label.title = title || '新对话';
    label.textContent = title ? cut(title) : '新对话';
    const del = document.createElement('button');
    del.type = 'button';
    del.className = 'history-delete';
    del.title = '删除会话';
    del.setAttribute('aria-label', '删除会话');
    del.textContent = '🗑';
    del.addEventListener('click', function (event) {
      event.stopPropagation();
      deleteSession(id, el);
    });
    el.addEventListener('click', function () { openSession(id); });
    el.append(label, del);
    P.emit('session-entry', el, id, title || '');
    return el;
  }

  function addSessionEntry(id, title) {
    if (historyEl.querySelector('.history-item[data-session-id="' + CSS.escape(id) + '"]')) return;
    const empty = historyEl.querySelector('.history-empty');
    if (empty) empty.remove();
    let first = historyEl.querySelector('.history-group-title');
    if (!first) {
      first = groupTitle('今天');
      historyEl.prepend(first);
    }
    first.after(sessionEntry(id, title));
  }

  function highlight(id) {
    for (const el of historyEl.querySelectorAll('.history-item')) el.classList.toggle('active', el.dataset.sessionId === id);
  }

  async function loadSessions() {
    let list = null;
    try {
      const res = await api('GET', '/api/sessions');
      if (res.ok) {
        const reply = await res.json();
        const data = reply && reply.data;
        list = data && Array.isArray(data.sessions) ? data.sessions : Array.isArray(data) ? data : null;
      }
    } catch (e) {
      list = null;
    }
    if (!list || list.length === 0) {
      showEmptyList();
      return;
    }
    historyEl.replaceChildren();
    let lastGroup = null;
    for (const s of list) {
      const id = s.id || s.session_id;
      const when = s.created_at || s.timestamp;
      const date = when ? new Date(when) : new Date();
      const group = dayTitle(isNaN(date.getTime()) ? new Date() : date);
      if (group !== lastGroup) {
        historyEl.append(groupTitle(group));
        lastGroup = group;
      }
      historyEl.append(sessionEntry(id, s.title || s.first_message || ''));
    }
    if (state.sessionId) highlight(state.sessionId);
  }

  async function openSession(id) {
    try {
      const res = await api('GET', '/api/sessions/' + encodeURIComponent(id));
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const reply = await res.json();
      const data = reply.data || {};
      messagesEl.replaceChildren();
      endStreaming();
      for (const m of data.messages || []) {
        const own = m.role === 'user';
        showMessage({own: own, sender: own ? '我' : '小澈', text: contentText(m.content), content: m.content,
                     status: m.status, time: m.unix_secs ? m.unix_secs * 1000 : 0});
      }
      P.emit('session-opened', (data.session && data.session.id) || id);
      state.sessionId = (data.session && data.session.id) || id;
      currentSessionKnown = state.sessionId;
      highlight(state.sessionId);
      updateWelcome();
      closeSidebarOnNarrow();
    } catch (e) {
      dialogs.alert('加载会话失败，请稍后重试');
    }
  }

  // Stored messages carry their text as a string or as parts.
  function contentText(content) {
    if (Array.isArray(content)) return content.filter(function (p) { return p && p.type === 'text'; }).map(function (p) { return p.text || ''; }).join('');
    return content == null ? '' : String(content);
  }

  async function deleteSession(id, entry) {
    if (!(await dialogs.confirm('确定要删除这个会话吗？此操作不可恢复。'))) return;
    try {
      const res = await api('DELETE', '/api/sessions/' + encodeURIComponent(id));
      if (!res.ok) throw new Error('HTTP ' + res.status);
    } catch (e) {
      dialogs.alert('删除会话失败，请稍后重试');
      return;
    }
    const group = entry.previousElementSibling;
    entry.remove();
    if (group && group.classList.contains('history-group-title') &&
        (!group.nextElementSibling || group.nextElementSibling.classList.contains('history-group-title'))) group.remove();
    if (!historyEl.querySelector('.history-item')) showEmptyList();
    messagesEl.replaceChildren();
    updateWelcome();
    state.sessionId = '';
    currentSessionKnown = '';
    highlight('');
  }

  async function newChat() {
    if (!(await dialogs.confirm('确定要开始新对话吗？当前对话记录将被清空。'))) return;
    highlight('');
    messagesEl.replaceChildren();
    endStreaming();
    updateWelcome();
    state.sessionId = '';
    currentSessionKnown = '';
  }

  // --- the page -----------------------------------------------------------------------------

  function closeSidebarOnNarrow() {
    if (window.innerWidth < 768) document.body.classList.remove('sidebar-open');
  }

  input.addEventListener('input', function () {
    updateSendButton();
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, 200) + 'px';
  });
  input.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      if (!state.waiting) send();
    }
  });
  sendButton.addEventListener('click', send);
  stopButton.addEventListener('click', stop);
  $('new-chat').addEventListener('click', newChat);
  $('menu-toggle').addEventListener('click', function () { document.body.classList.toggle('sidebar-open'); });
  $('sidebar-backdrop').addEventListener('click', function () { document.body.classList.remove('sidebar-open'); });
  $('logout').addEventListener('click', function () {
    if (state.ws) state.ws.close();
    window.location.href = '/login.html';
  });

  P.core = {
    api: api,
    stop: stop,
    updateSendButton: updateSendButton,
    // Sends this content again in the current session without showing it as a new own message.
    resend: function (content) {
      if (state.waiting || !state.connected || !state.channel || !state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
      deliver(content);
      return true;
    },
    isWaiting: function () { return state.waiting; },
  };

  userNameEl.textContent = name;
  updateWelcome();
  loadSessions();
  connect();
})();
