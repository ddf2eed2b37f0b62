// The chat page: one WebSocket to the hub, the user's messages and the agents' replies (streamed
// piece by piece, rendered as Markdown), and a sidebar of past sessions from the HTTP API.
//
// Every piece belongs to the session its envelope names: replies are kept per (session, sender)
// as "runs" whether or not their session is on screen, and the session on screen is the one the
// next message goes to. The connection comes back by itself after a drop, and the page then asks
// the hub for the replies still streaming in the open session, so nothing is lost or shown twice.
(function () {
  'use strict';

  const $ = function (id) { return document.getElementById(id); };
  // The feature modules' extension points (features.js); the page works without them.
  const P = window.Parlora || {on: function () {}, emit: function () {}, filter: function (n, v) { return v; }, core: {}};
  const dialogs = P.dialogs || {
    alert: function (m) { window.alert(m); return Promise.resolve(); },
    confirm: function (m) { return Promise.resolve(window.confirm(m)); },
    isOpen: function () { return false; },
  };
  const messagesEl = $('messages');
  const welcome = $('welcome');
  const container = $('chat-container');
  const input = $('message-input');
  const sendButton = $('send-button');
  const stopButton = $('stop-button');
  const inputArea = $('input-area');
  const inputNotice = $('input-notice');
  const historyEl = $('chat-history');
  const userNameEl = $('user-name');
  const statusEl = $('user-status');
  const banner = $('connection-banner');
  const bannerText = $('connection-text');
  const retryButton = $('connection-retry');
  const scrollButton = $('scroll-bottom');

  const PLACEHOLDER = '给小澈发送消息...';
  const WAITING_PLACEHOLDER = '等待 AI 回复中...';
  const FALLBACK_AGENT_NAME = '小澈';
  const HOLD_TEXT = '请等待当前对话结束后再发送消息';
  // The hub closes a connection on a message over this many bytes.
  const MESSAGE_LIMIT = 32768;
  // A reply that has not begun within this time ends the wait.
  const REPLY_START_LIMIT_MS = 60000;
  const BACKOFF_FIRST_MS = 500;
  const BACKOFF_LAST_MS = 10000;
  // Upgrades refused while the server answers and the sign-in holds: too many connections.
  const REFUSALS_BEFORE_GIVING_UP = 3;
  // How long the page waits for the hub's list of open runs before showing what it has.
  const OPEN_RUNS_WAIT_MS = 3000;

  // The conversation on screen: its session ('' until the server opens one) and whether it
  // waits for a reply. A new chat or an opened session is a new view.
  function newView(sessionId) {
    return {sessionId: sessionId || '', waiting: false, firstText: '', replyTimer: null};
  }

  const state = {
    ws: null,
    participantId: '',
    channel: '',
    connected: false,
    view: newView(''),
    // Views whose first message went out without a session, oldest first: the next session the
    // server opens for this page (its acknowledgement, or the first reply in it) is theirs.
    awaitingSession: [],
    // Sessions this page has shown or opened: a session outside it is a new one, answering the
    // oldest view still waiting for its session (the sidebar's list does not count, since the
    // list fetched after sending already holds the session being opened).
    knownSessions: new Set(),
    runs: new Map(), // session + '\n' + sender → run
    lastSent: null,  // {bubble, text, view, settled}: what a hold or an error event refers to
    // Set when the channel is known to hold none but this person's connections (its last agent
    // left); any sign of an agent clears it. The join's count tells nothing here: agents are
    // pulled into the channel after the join is answered, and silently.
    agentsGone: false,
    stickToBottom: true,
    reconnect: {attempt: 0, timer: null, refusals: 0, gaveUp: false, leaving: false},
    openRunsWaiters: [],
    lastOutbound: '', // 'chat' or 'request': what an error event most likely answers
  };

  // Raw HTML off: an agent's HTML is shown as text.
  const md = typeof window.markdownit === 'function'
    ? window.markdownit({html: false, linkify: true, typographer: true, breaks: true})
    : null;
  if (md) {
    // Table alignment as classes: the page's policy allows no style attributes.
    md.core.ruler.push('align_classes', function (state) {
      state.tokens.forEach(function (token) {
        const style = token.attrGet('style');
        if (style === null) return;
        token.attrs = token.attrs.filter(function (attr) { return attr[0] !== 'style'; });
        const align = /text-align:\s*(left|center|right)/.exec(style);
        if (align) token.attrJoin('class', 'align-' + align[1]);
      });
    });
    // Links in replies open beside the chat, never in its place.
    const defaultLinkOpen = md.renderer.rules.link_open || function (tokens, idx, options, env, self) {
      return self.renderToken(tokens, idx, options);
    };
    md.renderer.rules.link_open = function (tokens, idx, options, env, self) {
      tokens[idx].attrSet('target', '_blank');
      tokens[idx].attrSet('rel', 'noopener noreferrer');
      return defaultLinkOpen(tokens, idx, options, env, self);
    };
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

  // --- agents' names ------------------------------------------------------------------------

  // The name agents go by: learned from envelopes and joins, remembered across reloads so a
  // reopened session names its replies as the live view did.
  const NAME_KEY = 'parlora.agentName';
  function rememberedAgentName() {
    try { return window.localStorage.getItem(NAME_KEY) || ''; } catch (e) { return ''; }
  }
  let agentName = rememberedAgentName();

  function learnAgentName(participantId, username) {
    if (!participantId || !participantId.startsWith('agent_')) return;
    agentPresent();
    if (!username || username === agentName) return;
    agentName = username;
    try { window.localStorage.setItem(NAME_KEY, username); } catch (e) { /* private mode */ }
    // Replies shown before the name was known take it now.
    for (const el of messagesEl.querySelectorAll('.message-sender.fallback-name')) {
      el.textContent = username;
      el.classList.remove('fallback-name');
    }
  }
  function displayAgentName(fromUsername) { return fromUsername || agentName || FALLBACK_AGENT_NAME; }

  // --- messages -----------------------------------------------------------------------------

  function updateWelcome() { welcome.hidden = messagesEl.children.length > 0; }

  function atBottom() { return container.scrollHeight - container.scrollTop - container.clientHeight < 48; }
  function scrollToBottom() {
    container.scrollTop = container.scrollHeight;
    state.stickToBottom = true;
    scrollButton.hidden = true;
  }
  // New content follows the reader only while the reader is at the bottom.
  function followContent() {
    if (state.stickToBottom) scrollToBottom();
    else scrollButton.hidden = false;
  }

  function hideThinking() {
    for (const el of messagesEl.querySelectorAll('.message.thinking')) el.hidden = true;
  }

  // A bubble: own text escaped, everything else rendered as Markdown; names go in as text.
  function messageElement(opts) {
    const status = opts.status || '';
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
    if (opts.own) {
      sender.textContent = '我';
    } else {
      sender.textContent = displayAgentName(opts.sender);
      if (!opts.sender && !agentName) sender.classList.add('fallback-name');
    }
    const content = document.createElement('div');
    content.className = 'message-content';
    body.append(sender, content);
    el.append(avatar, body);
    if (Array.isArray(opts.content)) {
      // Content as parts: text, pictures and links to attached files.
      P.emit('render-parts', content, opts.content, {own: !!opts.own, markdown: markdownHtml});
    } else if (opts.own) {
      content.innerHTML = plainHtml(opts.text || '');
    } else {
      content.innerHTML = markdownHtml(opts.text || '');
      P.emit('rendered', content, opts.text || '');
    }
    P.emit('message', el, opts);
    return el;
  }

  function showMessage(opts) {
    if ((opts.status || '') !== 'thinking') hideThinking();
    const el = messageElement(opts);
    messagesEl.append(el);
    P.emit('message-shown', el, opts);
    updateWelcome();
    if (opts.own) scrollToBottom();
    else followContent();
    return el;
  }

  // A notice of the page's own (not a message): after the bubble it concerns, or at the end.
  function showNotice(text, after) {
    const el = document.createElement('div');
    el.className = 'notice';
    el.setAttribute('role', 'status');
    el.textContent = text;
    if (after && after.parentNode === messagesEl) after.after(el);
    else messagesEl.append(el);
    updateWelcome();
    followContent();
    return el;
  }

  function showInputNotice(text, reason) {
    inputNotice.textContent = text;
    inputNotice.dataset.reason = reason || '';
    inputNotice.hidden = !text;
  }

  // --- streamed replies ---------------------------------------------------------------------

  // One agent's reply in one session: its pieces by index, and its bubble (in the message list
  // while its session is on screen, else kept aside until the session is opened again).
  function runKey(sessionId, from) { return sessionId + '\n' + from; }

  function newRun(sessionId, from, sender) {
    return {sessionId: sessionId, from: from, sender: sender, pieces: [], indexes: new Set(), arrivals: 0,
            stopped: false, done: false, bubble: null};
  }

  function runText(run, status) {
    return run.pieces.filter(function (p) { return p.status === status; }).map(function (p) { return p.content; }).join('');
  }

  function renderRun(run) {
    if (!run.bubble) {
      run.bubble = messageElement({own: false, sender: run.sender, text: '', status: 'streaming', time: Date.now()});
      run.bubble.dataset.sessionId = run.sessionId;
    }
    const body = run.bubble.querySelector('.message-body');
    const reasoning = runText(run, 'reasoning');
    let details = body.querySelector('.reasoning');
    if (reasoning && !details) {
      // Reasoning apart from the reply, folded away unless the reader opens it.
      details = document.createElement('details');
      details.className = 'reasoning';
      const summary = document.createElement('summary');
      summary.textContent = '思考过程';
      const text = document.createElement('div');
      text.className = 'reasoning-content';
      details.append(summary, text);
      body.querySelector('.message-content').before(details);
    }
    if (details) details.querySelector('.reasoning-content').innerHTML = markdownHtml(reasoning);
    const reply = runText(run, 'reply');
    const content = body.querySelector('.message-content');
    content.innerHTML = markdownHtml(reply);
    P.emit('rendered', content, reply);
    content.hidden = reply === '' && reasoning !== '';
    run.bubble.classList.toggle('streaming', !run.done && !run.stopped);
  }

  function onScreen(sessionId) { return sessionId !== '' && sessionId === state.view.sessionId; }

  // Puts a run's bubble into the list when its session is on screen.
  function placeRun(run) {
    if (!onScreen(run.sessionId) || !run.bubble || run.bubble.parentNode === messagesEl) return;
    hideThinking();
    messagesEl.append(run.bubble);
    P.emit('message-shown', run.bubble, {own: false});
    updateWelcome();
  }

  function openRunsOf(sessionId) {
    return Array.from(state.runs.values()).filter(function (r) { return r.sessionId === sessionId && !r.done; });
  }

  // A piece of a reply: dropped when its index is already held (a resumed stream overlaps the
  // live one) or when its reply was stopped.
  function addPiece(sessionId, from, sender, data) {
    const key = runKey(sessionId, from);
    let run = state.runs.get(key);
    if (run && run.done) {
      state.runs.delete(key);
      run = null;
    }
    if (run && run.stopped) return;
    const index = typeof data.index === 'number' ? data.index : null;
    if (run && index !== null && run.indexes.has(index)) return;
    if (!run) {
      run = newRun(sessionId, from, sender);
      state.runs.set(key, run);
    }
    if (sender) run.sender = sender;
    if (index !== null) run.indexes.add(index);
    run.pieces.push({index: index, arrival: run.arrivals++, status: data.status,
                     content: data.content == null ? '' : String(data.content)});
    run.pieces.sort(function (a, b) {
      if (a.index !== null && b.index !== null && a.index !== b.index) return a.index - b.index;
      return a.arrival - b.arrival;
    });
    renderRun(run);
    if (onScreen(sessionId)) {
      placeRun(run);
      if (!state.view.waiting && !run.stopped && !run.done) setWaiting(state.view, true);
      replyBegan(state.view);
      followContent();
    }
  }

  // "finished" (or "error"): the reply is whole. A stopped reply keeps its text and its mark; a
  // reply without text leaves nothing behind.
  function endRun(sessionId, from) {
    const run = state.runs.get(runKey(sessionId, from));
    if (!run || run.done) return null;
    run.done = true;
    if (!onScreen(sessionId)) state.runs.delete(runKey(sessionId, from));
    if (run.pieces.length === 0) {
      if (run.bubble) run.bubble.remove();
      run.bubble = null;
    } else {
      renderRun(run);
      P.emit('reply-end', run.bubble);
    }
    return run;
  }

  function stopRuns(sessionId) {
    for (const run of openRunsOf(sessionId)) {
      if (run.stopped) continue;
      run.stopped = true;
      if (!run.bubble) continue;
      renderRun(run);
      const mark = document.createElement('div');
      mark.className = 'stopped-mark';
      mark.textContent = '已停止';
      run.bubble.querySelector('.message-body').append(mark);
      P.emit('reply-end', run.bubble);
    }
  }

  // A new message in a session ends whatever was stopped there: the next reply is a new one.
  function closeStoppedRuns(sessionId) {
    for (const run of openRunsOf(sessionId)) if (run.stopped) run.done = true;
  }

  // --- waiting for a reply ------------------------------------------------------------------

  function setWaiting(view, waiting) {
    view.waiting = waiting;
    clearTimeout(view.replyTimer);
    view.replyTimer = null;
    if (view === state.view) showWaiting();
  }

  // While a reply is awaited the text box stays usable for the next message; only sending waits.
  function showWaiting() {
    const waiting = state.view.waiting;
    input.placeholder = waiting ? WAITING_PLACEHOLDER : PLACEHOLDER;
    sendButton.hidden = waiting;
    stopButton.hidden = !waiting;
    updateSendButton();
    P.emit('waiting', waiting);
    // The text box takes the focus back only from nowhere or from the stop button, never from
    // a control the person moved to meanwhile.
    const active = document.activeElement;
    const focusFree = !active || active === document.body || active === stopButton || active === input;
    if (!waiting && !inputArea.hidden && !dialogs.isOpen() && focusFree) input.focus();
  }

  // The reply has begun: the time limit for its start no longer applies.
  function replyBegan(view) {
    clearTimeout(view.replyTimer);
    view.replyTimer = null;
    if (state.lastSent && state.lastSent.view === view) state.lastSent.settled = true;
  }

  function armReplyTimer(view) {
    clearTimeout(view.replyTimer);
    view.replyTimer = setTimeout(function () {
      view.replyTimer = null;
      if (!view.waiting || (view.sessionId && openRunsOf(view.sessionId).length > 0)) return;
      setWaiting(view, false);
      if (view === state.view) showNotice('60 秒内没有收到回复，请稍后重试');
    }, REPLY_START_LIMIT_MS);
  }

  function connectionOpen() { return state.connected && state.ws && state.ws.readyState === WebSocket.OPEN; }

  // Text typed, or files attached (attachments.js).
  function hasOutgoing() { return input.value.trim() !== '' || P.filter('has-attachments', false); }

  function updateSendButton() {
    sendButton.disabled = !(hasOutgoing() && connectionOpen() && state.channel && !state.view.waiting);
  }

  function agentPresent() {
    state.agentsGone = false;
    if (inputNotice.dataset.reason === 'no-agent') showInputNotice('');
  }

  // --- the WebSocket ------------------------------------------------------------------------

  function setConnectionState(kind, text) {
    statusEl.textContent = kind === 'online' ? '在线' : kind === 'connecting' ? '连接中...' : '已断开';
    statusEl.dataset.state = kind;
    banner.hidden = kind === 'online';
    bannerText.textContent = text || '';
    retryButton.hidden = kind !== 'stopped';
  }

  function connect() {
    clearTimeout(state.reconnect.timer);
    state.reconnect.timer = null;
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(scheme + '//' + window.location.host + '/ws?token=test_' + name + '_' + Date.now());
    state.ws = ws;
    let opened = false;
    ws.addEventListener('open', function () {
      opened = true;
      state.connected = true;
      ws.send(JSON.stringify({type: 'join', channel: 'general', username: name}));
      updateSendButton();
    });
    ws.addEventListener('message', function (event) {
      if (ws !== state.ws) return;
      try {
        receive(JSON.parse(event.data));
      } catch (e) {
        console.warn('dropped a message', e);
      }
    });
    ws.addEventListener('close', function () {
      if (ws !== state.ws) return;
      state.connected = false;
      state.channel = '';
      updateSendButton();
      if (state.reconnect.leaving) return;
      connectionLost(opened);
    });
  }

  // After a drop: a refused upgrade is told apart by asking the same address over plain HTTP (the
  // browser hides the upgrade's status): 401 means the sign-in is gone; an answer otherwise means
  // the server is up and took the sign-in, so a refusal repeated there is the connection bound.
  async function connectionLost(opened) {
    if (opened) {
      state.reconnect.refusals = 0;
    } else {
      let status = 0;
      try {
        status = (await fetch('/ws', {cache: 'no-store', credentials: 'same-origin'})).status;
      } catch (e) {
        status = 0;
      }
      if (status === 401) {
        // Refused, or the user service did not answer: the page itself tells which (it sends
        // a browser without a valid sign-in to the sign-in page, and asks it to retry while the
        // service is away). Only the first signs out.
        const check = await fetch('/index.html', {redirect: 'manual', cache: 'no-store', credentials: 'same-origin'})
          .catch(function () { return null; });
        if (check && check.type === 'opaqueredirect') {
          state.reconnect.leaving = true;
          window.location.href = '/login.html';
          return;
        }
        state.reconnect.refusals = 0;
        scheduleReconnect('登录服务暂时不可用，正在重试...');
        return;
      }
      if (status !== 0 && status < 500) state.reconnect.refusals++;
      else state.reconnect.refusals = 0;
      // The server says so when this sign-in already holds all the connections it may.
      if (status === 429 || state.reconnect.refusals >= REFUSALS_BEFORE_GIVING_UP) {
        state.reconnect.gaveUp = true;
        setConnectionState('stopped', '连接数过多（too many connections）：请关闭其他标签页后重试');
        return;
      }
    }
    scheduleReconnect();
  }

  function scheduleReconnect(text) {
    const r = state.reconnect;
    const ceiling = Math.min(BACKOFF_LAST_MS, BACKOFF_FIRST_MS * Math.pow(2, r.attempt));
    r.attempt++;
    const delay = ceiling / 2 + Math.random() * ceiling / 2;
    setConnectionState('connecting', text || '连接已断开，正在重新连接...');
    clearTimeout(r.timer);
    r.timer = setTimeout(connect, delay);
  }

  function reconnectNow() {
    state.reconnect.gaveUp = false;
    state.reconnect.refusals = 0;
    state.reconnect.attempt = 0;
    setConnectionState('connecting', '正在重新连接...');
    connect();
  }

  function receive(msg) {
    switch (msg.type) {
      case 'connected':
        state.participantId = (msg.data && msg.data.participant_id) || '';
        userNameEl.textContent = name;
        return;
      case 'join':
        joined(msg);
        return;
      case 'user_joined':
        if (msg.kind === 'agent') learnAgentName(msg.participant_id, msg.username);
        return;
      case 'user_left':
        if ((msg.member_count || 0) > 1 || !String(msg.participant_id || '').startsWith('agent_')) return;
        state.agentsGone = true;
        if (state.view.waiting && openRunsOf(state.view.sessionId).length === 0) {
          setWaiting(state.view, false);
          showNotice('智能体已离线，本次没有回复');
        }
        return;
      case 'message_ack':
        acknowledged(msg);
        return;
      case 'message_hold':
        refused(msg.message || HOLD_TEXT);
        return;
      case 'error':
        console.error('server error', msg);
        // Refusals of the page's own requests (an open-run request over the rate) stay in the
        // console; those of a chat message are the user's to see.
        if (state.lastOutbound === 'chat') refused(errorText(msg.data || {}));
        return;
    }
    if (msg.id && msg.channel && msg.from) receiveEnvelope(msg);
  }

  function joined(msg) {
    state.channel = msg.channel || '';
    state.reconnect.attempt = 0;
    state.reconnect.refusals = 0;
    setConnectionState('online');
    inputArea.hidden = false;
    updateSendButton();
    if (!state.view.waiting) input.focus();
    // Back after a drop or a reload: bring the open session up to date.
    if (state.view.sessionId) {
      const view = state.view;
      resync(view, true).catch(function (e) {
        console.warn('could not bring the session up to date', e);
        if (view === state.view) showNotice('加载会话失败，请稍后重试');
      });
    }
  }

  function errorText(data) {
    const code = data.code || '';
    if (code === 'RATE_LIMITED') {
      return '发送过于频繁' + (data.retry_after ? '，请 ' + data.retry_after + ' 秒后再试' : '，请稍后再试');
    }
    if (code === 'SESSION_LIMIT') return '新会话过多，请稍后再开始新对话' + (data.message ? '（' + data.message + '）' : '');
    if (code === 'SESSION_TOO_LARGE') return '当前会话已达大小上限，请开始新对话';
    return data.message ? String(data.message) : '服务器拒绝了这条消息';
  }

  // A hold or an error event: the message last sent was not taken. Its bubble says so and its
  // text goes back into the text box; nothing is sent again by itself.
  function refused(text) {
    const sent = state.lastSent;
    if (!sent || sent.settled) {
      if (state.view.waiting) setWaiting(state.view, false);
      showNotice(text);
      return;
    }
    sent.settled = true;
    state.awaitingSession = state.awaitingSession.filter(function (v) { return v !== sent.view; });
    sent.bubble.classList.add('not-sent');
    const mark = document.createElement('div');
    mark.className = 'not-sent-mark';
    mark.textContent = '未发送';
    sent.bubble.querySelector('.message-body').append(mark);
    setWaiting(sent.view, false);
    if (sent.view === state.view) {
      showNotice(text, sent.bubble);
      input.value = input.value.trim() ? sent.text + '\n' + input.value : sent.text;
      fitInput();
      updateSendButton();
    }
  }

  // The server opened a session for a message (or titled one): the oldest view still without a
  // session gets it.
  function acknowledged(msg) {
    const id = msg.session_id || '';
    if (!id) return;
    if (!state.knownSessions.has(id)) {
      const view = state.awaitingSession.shift();
      if (view) adoptSession(view, id);
    }
    if (msg.session_title) {
      const label = historyEl.querySelector('.history-item[data-session-id="' + CSS.escape(id) + '"] .history-title');
      if (label && label.textContent === '新对话') label.textContent = cut(msg.session_title);
    }
  }

  function adoptSession(view, id) {
    view.sessionId = id;
    state.knownSessions.add(id);
    if (state.lastSent && state.lastSent.view === view) state.lastSent.settled = true;
    addSessionEntry(id, view.firstText);
    if (view === state.view) {
      highlight(id);
      setAddress(id);
    }
  }

  function receiveEnvelope(env) {
    const own = env.from === state.participantId;
    if (own && (!env.to || env.to.length === 0)) return;
    const payload = env.payload || {};
    if (payload.type === 'open_runs') {
      openRunsArrived(payload.data || {});
      return;
    }
    if (payload.type !== 'chat') return;
    if (!own) learnAgentName(env.from, env.from_username);
    const data = payload.data || {};
    const status = data.status || '';
    const text = data.content == null ? '' : String(data.content);
    const sessionId = env.session_id || '';
    // The first word in a session this page has not heard of answers its oldest new chat.
    if (!own && sessionId && !state.knownSessions.has(sessionId) && state.awaitingSession.length > 0) {
      adoptSession(state.awaitingSession.shift(), sessionId);
    }
    if (!own && (status === 'reply' || status === 'reasoning')) {
      addPiece(sessionId, env.from, env.from_username || '', data);
      return;
    }
    const visible = sessionId === '' || onScreen(sessionId);
    if (!own && (status === 'finished' || status === 'finish' || status === 'error')) {
      const run = endRun(sessionId, env.from);
      if (visible) {
        hideThinking();
        if (!run && text !== '') showMessage({own: false, sender: env.from_username, text: text, status: status});
        else if (status === 'error' && text !== '') showMessage({own: false, sender: env.from_username, text: text, status: status});
        replyBegan(state.view);
      }
      if (visible && openRunsOf(sessionId).length === 0) setWaiting(state.view, false);
      return;
    }
    if (!visible) return;  // kept by the server; shown when that session is opened
    if (!own) replyBegan(state.view);
    showMessage({own: own, sender: env.from_username, text: text, content: data.content, status: status, time: env.unix_millis});
  }

  // Sends the text box (with any attached files), or `again`: the content of an earlier own
  // message sent once more, without a new bubble (regenerating its reply).
  function send(again) {
    const resending = again !== undefined;
    const text = resending ? '' : input.value.trim();
    if (!resending && !hasOutgoing()) return false;
    if (!connectionOpen() || !state.channel) {
      dialogs.alert('请先等待连接成功');
      return false;
    }
    const view = state.view;
    // The text alone, or the text and the attached files as parts.
    const content = resending ? again : P.filter('outgoing-content', text);
    const msg = {channel: state.channel, to: [], payload: {type: 'chat', data: {role: 'user', content: content}}};
    if (view.sessionId) msg.session_id = view.sessionId;
    const encoded = JSON.stringify(msg);
    const size = new TextEncoder().encode(encoded).length;
    if (size > MESSAGE_LIMIT) {
      showInputNotice('消息过长：超出上限 ' + (size - MESSAGE_LIMIT) + ' 字节（上限 ' + MESSAGE_LIMIT +
                      ' 字节），请删减后再发送');
      return false;
    }
    showInputNotice('');
    if (view.sessionId) closeStoppedRuns(view.sessionId);
    // With no agent there is nothing to wait for: the message is kept, and the page says so.
    if (state.agentsGone) {
      showInputNotice('当前没有智能体在线，消息已保存，但暂时不会有回复', 'no-agent');
    } else {
      setWaiting(view, true);
      armReplyTimer(view);
    }
    state.ws.send(encoded);
    state.lastOutbound = 'chat';
    if (resending) {
      state.lastSent = null;
      return true;
    }
    P.emit('sent', content);
    const bubble = showMessage({own: true, text: text, content: content, time: Date.now()});
    state.lastSent = {bubble: bubble, text: text, view: view, settled: false};
    input.value = '';
    fitInput();
    updateSendButton();
    if (!view.sessionId) {
      view.firstText = view.firstText || text || bubble.querySelector('.message-content').textContent;
      if (!state.awaitingSession.includes(view)) state.awaitingSession.push(view);
      loadSessions();
    }
    return true;
  }

  function stop() {
    const view = state.view;
    if (connectionOpen() && state.channel) {
      state.ws.send(JSON.stringify({type: 'stop_stream', session_id: view.sessionId || '', channel: state.channel,
                                    payload: {type: 'stop_stream', data: {reason: 'user_requested'}}}));
      hideThinking();
    }
    setWaiting(view, false);
    if (view.sessionId) stopRuns(view.sessionId);
  }

  // --- bringing a session up to date ------------------------------------------------------

  function requestOpenRuns(sessionId) {
    if (!connectionOpen() || !state.channel) return Promise.resolve(null);
    state.ws.send(JSON.stringify({channel: state.channel,
                                  payload: {type: 'request_open_runs', data: {session_id: sessionId}}}));
    state.lastOutbound = 'request';
    return new Promise(function (resolve) {
      const waiter = {sessionId: sessionId, resolve: resolve};
      state.openRunsWaiters.push(waiter);
      setTimeout(function () {
        const i = state.openRunsWaiters.indexOf(waiter);
        if (i >= 0) state.openRunsWaiters.splice(i, 1);
        resolve(null);
      }, OPEN_RUNS_WAIT_MS);
    });
  }

  function openRunsArrived(data) {
    const sessionId = data.session_id || '';
    for (const run of data.runs || []) {
      learnAgentName(run.from, run.from_username);
      for (const piece of run.pieces || []) addPiece(sessionId, run.from, run.from_username || '', piece);
    }
    const i = state.openRunsWaiters.findIndex(function (w) { return w.sessionId === sessionId; });
    if (i >= 0) state.openRunsWaiters.splice(i, 1)[0].resolve(data);
  }

  async function fetchSession(id) {
    const res = await api('GET', '/api/sessions/' + encodeURIComponent(id));
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const reply = await res.json();
    return reply.data || {};
  }

  // Shows a session as recorded, then the replies still streaming in it. `askHub`: after a
  // drop or a reload the page asks the hub for those replies (it may have missed pieces); while
  // connected it holds them all already.
  async function resync(view, askHub) {
    const id = view.sessionId;
    const runsAnswer = askHub ? requestOpenRuns(id) : Promise.resolve(null);
    const data = await fetchSession(id);
    const answer = await runsAnswer;
    if (view !== state.view) return;
    if (answer) {
      // Replies the hub no longer streams ended while the page was away: the record has them.
      const streaming = new Set((answer.runs || []).map(function (r) { return r.from; }));
      for (const run of openRunsOf(id)) {
        if (!streaming.has(run.from)) {
          run.done = true;
          if (run.bubble) run.bubble.remove();
          run.bubble = null;
        }
      }
    }
    messagesEl.replaceChildren();
    const recorded = data.messages || [];
    let lastAssistant = '';
    for (const m of recorded) {
      const own = m.role === 'user';
      const text = contentText(m.content);
      if (!own) lastAssistant = text;
      messagesEl.append(messageElement({own: own, sender: '', text: text, content: m.content, status: m.status,
                                        time: m.unix_secs ? m.unix_secs * 1000 : 0}));
    }
    for (const run of state.runs.values()) {
      if (run.sessionId !== id || !run.bubble) continue;
      // A reply that ended after the page came back may already be in the record.
      if (run.done && runText(run, 'reply') === lastAssistant) continue;
      messagesEl.append(run.bubble);
    }
    P.emit('session-opened', id);
    updateWelcome();
    scrollToBottom();
    setWaiting(view, openRunsOf(id).some(function (r) { return !r.stopped; }));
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
    el.dataset.title = title || '';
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
    // Sessions this page opened that the server has not listed yet stay in the list.
    const pending = Array.from(historyEl.querySelectorAll('.history-item')).filter(function (el) {
      return !(list || []).some(function (s) { return (s.id || s.session_id) === el.dataset.sessionId; });
    });
    if ((!list || list.length === 0) && pending.length === 0) {
      showEmptyList();
      return;
    }
    historyEl.replaceChildren();
    let lastGroup = null;
    for (const s of list || []) {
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
    for (const el of pending.reverse()) addSessionEntry(el.dataset.sessionId, el.dataset.title);
    if (state.view.sessionId) highlight(state.view.sessionId);
  }

  // Shows another conversation; what streams elsewhere keeps streaming there.
  function switchView(sessionId) {
    const old = state.view;
    clearTimeout(old.replyTimer);
    // Finished replies are in the record now; only those still streaming are kept.
    for (const [key, run] of state.runs) if (run.done) state.runs.delete(key);
    state.view = newView(sessionId);
    if (sessionId) state.knownSessions.add(sessionId);
    messagesEl.replaceChildren();
    showInputNotice('');
    highlight(sessionId);
    setAddress(sessionId);
    updateWelcome();
    showWaiting();
  }

  async function openSession(id) {
    switchView(id);
    closeSidebarOnNarrow();
    try {
      await resync(state.view, false);
    } catch (e) {
      if (state.view.sessionId === id) dialogs.alert('加载会话失败，请稍后重试');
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
    if (state.view.sessionId === id || state.view.sessionId === '') switchView('');
    else highlight(state.view.sessionId);
  }

  async function newChat() {
    if (!(await dialogs.confirm('确定要开始新对话吗？当前对话记录将被清空。'))) return;
    switchView('');
    closeSidebarOnNarrow();
  }

  // --- the page -----------------------------------------------------------------------------

  // The open session's address: a reload or a shared link opens it again.
  function setAddress(sessionId) {
    const hash = sessionId ? '#s/' + encodeURIComponent(sessionId) : '';
    if (window.location.hash !== hash) history.replaceState(null, '', hash || window.location.pathname + window.location.search);
  }
  function addressedSession() {
    const m = /^#s\/(.+)$/.exec(window.location.hash);
    return m ? decodeURIComponent(m[1]) : '';
  }

  function closeSidebarOnNarrow() {
    if (window.innerWidth < 768) document.body.classList.remove('sidebar-open');
  }

  function fitInput() {
    input.style.height = 'auto';
    if (input.value) input.style.height = Math.min(input.scrollHeight, 200) + 'px';
  }

  input.addEventListener('input', function () {
    updateSendButton();
    fitInput();
  });
  input.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      if (!state.view.waiting) send();
    }
  });
  container.addEventListener('scroll', function () {
    state.stickToBottom = atBottom();
    if (state.stickToBottom) scrollButton.hidden = true;
  });
  scrollButton.addEventListener('click', scrollToBottom);
  sendButton.addEventListener('click', function () { send(); });
  stopButton.addEventListener('click', stop);
  retryButton.addEventListener('click', reconnectNow);
  $('new-chat').addEventListener('click', newChat);
  $('menu-toggle').addEventListener('click', function () { document.body.classList.toggle('sidebar-open'); });
  $('sidebar-backdrop').addEventListener('click', function () { document.body.classList.remove('sidebar-open'); });
  $('logout').addEventListener('click', function () {
    state.reconnect.leaving = true;
    if (state.ws) state.ws.close();
    window.location.href = '/login.html';
  });
  window.addEventListener('hashchange', function () {
    const id = addressedSession();
    if (id && id !== state.view.sessionId) openSession(id);
  });
  // The network is back: no need to sit out the rest of the pause.
  window.addEventListener('online', function () {
    if (!state.connected && !state.reconnect.gaveUp && state.reconnect.timer) reconnectNow();
  });

  P.core = {
    api: api,
    updateSendButton: updateSendButton,
    // Sends this content again in the session on screen without a new own bubble.
    resend: function (content) { return !state.view.waiting && send(content); },
    isWaiting: function () { return state.view.waiting; },
  };

  userNameEl.textContent = name;
  const addressed = addressedSession();
  if (addressed) {
    state.view = newView(addressed);
    state.knownSessions.add(addressed);
  }
  updateWelcome();
  loadSessions();
  connect();
})();
