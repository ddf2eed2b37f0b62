// The chat page under real use: replies that keep to their session, refusals shown where they
// happened, a connection that goes away and comes back, and replies that survive a reload.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdirSync} from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import {startStack, scriptedAgent, launchBrowser, signIn, acceptDialogs, ARTIFACTS} from './stack.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const ANN = {login: 'ann', password: 'pw', name: 'Ann'};

async function withStack(options, body, contextOptions = {}) {
  const stack = await startStack({users: [ANN], ...options});
  const context = await browser.newContext(contextOptions);
  try {
    await body(stack, context);
  } finally {
    await context.close();
    await stack.stop();
  }
}

// A page that says yes to its confirmations.
async function chatPage(context, stack) {
  const page = await context.newPage();
  await acceptDialogs(page);
  await signIn(page, stack, 'ann', 'pw');
  return page;
}

// Types and sends a question; the chat message as the agent received it.
async function ask(page, agent, text) {
  await page.fill('#message-input', text);
  await page.keyboard.press('Enter');
  return agent.next((m) => m.payload?.type === 'chat' && m.payload.data?.content === text);
}

function pieces(agent, chat, texts, first = 0, status = 'reply') {
  texts.forEach((t, i) => agent.reply(chat, t, status, {index: first + i}));
}

const replyTexts = (page) => page.locator('.message.assistant:not(.thinking) .message-content').allTextContents();
const sessionInAddress = (page) => decodeURIComponent(new URL(page.url()).hash.replace(/^#s\//, ''));

// Waits until the server's record of a session holds `count` messages (recording is asynchronous).
async function recorded(page, sessionId, count) {
  await page.waitForFunction(async ([id, n]) => {
    const reply = await (await fetch('/api/sessions/' + encodeURIComponent(id))).json();
    return (reply.data?.messages || []).length >= n;
  }, [sessionId, count], {polling: 50});
}

test('sessions: each piece shows in its own session, the one on screen gets the next message, joins change nothing', async () => {
  await withStack({}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await chatPage(context, stack);

    const first = await ask(page, agent, 'first question');
    agent.reply(first, 'Alpha one, ', 'reply', {index: 0});
    await page.waitForSelector('.message.streaming');
    await page.waitForFunction((id) => location.hash === '#s/' + id, first.session_id);

    // A new chat while the reply streams: the rest of it does not come into the new view.
    await page.click('#new-chat');
    await page.waitForSelector('#welcome:not([hidden])');
    assert.equal(sessionInAddress(page), '');
    agent.reply(first, 'alpha two, ', 'reply', {index: 1});
    const second = await ask(page, agent, 'second question');
    assert.equal(second.session_id !== first.session_id && !!second.session_id, true, 'a new session');
    pieces(agent, second, ['Beta']);
    agent.reply(second, '', 'finished');
    await page.waitForSelector('.message.assistant:not(.streaming)');
    assert.deepEqual(await replyTexts(page), ['Beta\n']);
    assert.deepEqual(await page.locator('.message.user .message-content').allTextContents(), ['second question']);
    assert.match(await page.locator(`.history-item[data-session-id="${second.session_id}"]`).getAttribute('class'), /active/);
    assert.equal(sessionInAddress(page), second.session_id);

    // The first reply ends away from its view; opened again, it shows once, whole.
    agent.reply(first, 'alpha three', 'reply', {index: 2});
    agent.reply(first, '', 'finished');
    await recorded(page, first.session_id, 2);
    await page.locator(`.history-item[data-session-id="${first.session_id}"]`).click();
    await page.waitForFunction(() => document.querySelectorAll('.message.assistant').length === 1);
    assert.deepEqual(await replyTexts(page), ['Alpha one, alpha two, alpha three\n']);
    assert.equal(sessionInAddress(page), first.session_id);

    // A shared address opens its session in a fresh page (whose join the first page hears).
    const other = await context.newPage();
    await other.goto(stack.url('/index.html#s/' + second.session_id));
    await other.waitForSelector('.message.assistant');
    assert.deepEqual(await replyTexts(other), ['Beta\n']);

    // Another agent comes and goes too (events without a session): the session stays.
    const visitor = await scriptedAgent(stack.port);
    visitor.close();
    await page.waitForTimeout(200);
    const third = await ask(page, agent, 'third question');
    assert.equal(third.session_id, first.session_id);
    agent.reply(third, '', 'finished');
    agent.close();
  });
});

test('refusals: a hold, a stopped reply, an oversized message and the rate limit are shown where they happened', async () => {
  await withStack({moderator: true, config: 'limits:\n  sessions_per_hour: 1\n'}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await chatPage(context, stack);

    // Stop: the text stays with a mark; later pieces and the empty "finished" show nothing new.
    const chat = await ask(page, agent, 'tell me a story');
    pieces(agent, chat, ['Once upon ', 'a time']);
    await page.waitForFunction(() => document.querySelector('.message.streaming')?.textContent.includes('a time'));
    await page.click('#stop-button');
    await agent.next((m) => m.payload?.type === 'stop_stream');
    pieces(agent, chat, [' there was'], 2);
    await page.waitForTimeout(150);
    assert.equal(await page.locator('.message.assistant').count(), 1);
    assert.equal(await page.locator('.message.streaming').count(), 0);
    assert.equal(await page.textContent('.message.assistant .stopped-mark'), '已停止');
    assert.deepEqual(await replyTexts(page), ['Once upon a time\n']);

    // The agent still holds the floor (no "finished" yet): the next message is held.
    await page.fill('#message-input', 'and then?');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.message.user.not-sent');
    assert.equal(await page.textContent('.message.user.not-sent + .notice'), '请等待当前对话结束后再发送消息');
    assert.equal(await page.inputValue('#message-input'), 'and then?');
    assert.equal(await page.isDisabled('#message-input'), false);
    agent.reply(chat, '', 'finished');
    await page.waitForTimeout(150);
    assert.equal(await page.locator('.message.assistant').count(), 1, 'no empty bubble for the empty "finished"');
    assert.equal(agent.received.some((m) => m.payload?.data?.content === 'and then?'), false);

    // 42 KB: not sent; the page says by how much it is too long and stays connected.
    const big = '长'.repeat(14000);
    await page.fill('#message-input', big);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#input-notice:not([hidden])');
    const over = new TextEncoder().encode(JSON.stringify({channel: '#user_1', to: [], session_id: chat.session_id,
      payload: {type: 'chat', data: {role: 'user', content: big}}})).length - 32768;
    assert.equal(await page.textContent('#input-notice'), `消息过长：超出上限 ${over} 字节（上限 32768 字节），请删减后再发送`);
    assert.equal(await page.inputValue('#message-input'), big);
    assert.equal(await page.textContent('#user-status'), '在线');

    // A second new session in the hour is over this server's bound of one.
    await page.fill('#message-input', '');
    await page.click('#new-chat');
    await page.fill('#message-input', 'a second session');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.message.user.not-sent');
    assert.match(await page.textContent('.message.user.not-sent + .notice'), /^新会话过多，请稍后再开始新对话（Too many new sessions/);
    assert.equal(await page.inputValue('#message-input'), 'a second session');
    await page.locator(`.history-item[data-session-id="${chat.session_id}"]`).click();
    await page.waitForSelector('.message.assistant');

    // The rate limit: the refusal stands beside the refused message, whose text comes back.
    let refused = false;
    for (let i = 0; i < 12 && !refused; i++) {
      const text = `quick ${i}`;
      await page.fill('#message-input', text);
      await page.keyboard.press('Enter');
      const outcome = await Promise.race([
        agent.next((m) => m.payload?.data?.content === text, 3000).then(() => 'delivered'),
        page.waitForSelector(`.message.user.not-sent:has-text("${text}")`, {timeout: 3000}).then(() => 'refused'),
      ]);
      if (outcome === 'delivered') {
        const sent = agent.received.find((m) => m.payload?.data?.content === text);
        agent.reply(sent, '', 'finished');
        await page.waitForSelector('#stop-button', {state: 'hidden'});  // the wait is over
      } else {
        refused = true;
        assert.match(await page.textContent(`.message.user.not-sent:has-text("${text}") + .notice`),
                     /^发送过于频繁，请 \d+ 秒后再试$/);
        assert.equal(await page.inputValue('#message-input'), text);
      }
    }
    assert.ok(refused, 'the eleventh message in ten seconds is refused');
    agent.close();
  });
});

test('refusals: a session past its file bound refuses the message, said beside it', async () => {
  await withStack({config: 'limits:\n  session_file_bytes: 2000\n'}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await chatPage(context, stack);
    const chat = await ask(page, agent, 'a small session');
    agent.reply(chat, '', 'finished');
    await recorded(page, chat.session_id, 1);
    const long = 'x'.repeat(3000);
    await page.fill('#message-input', long);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.message.user.not-sent');
    assert.equal(await page.textContent('.message.user.not-sent + .notice'), '当前会话已达大小上限，请开始新对话');
    assert.equal(await page.inputValue('#message-input'), long);
    agent.close();
  });
});

test('connection: the state is shown, the page comes back by itself, a lost sign-in goes to the sign-in page', async () => {
  await withStack({}, async (stack, context) => {
    let agent = await scriptedAgent(stack.port);
    const page = await chatPage(context, stack);
    const chat = await ask(page, agent, 'before the restart');
    pieces(agent, chat, ['answer one']);
    agent.reply(chat, '', 'finished');
    await page.waitForSelector('#stop-button', {state: 'hidden'});  // the reply is over
    await recorded(page, chat.session_id, 2);

    // The server stops mid-conversation: said in the footer and in a banner, then it comes back.
    await stack.stopHub();
    await page.waitForSelector('#connection-banner:not([hidden])');
    assert.notEqual(await page.textContent('#user-status'), '在线');
    mkdirSync(ARTIFACTS, {recursive: true});
    await page.screenshot({path: path.join(ARTIFACTS, 'disconnected-1280.png')});
    assert.equal(await page.isDisabled('#send-button'), true);
    await stack.startHub();
    agent = await scriptedAgent(stack.port);
    await page.waitForSelector('#connection-banner', {state: 'hidden', timeout: 15000});
    assert.equal(await page.textContent('#user-status'), '在线');
    const again = await ask(page, agent, 'after the restart');
    assert.equal(again.session_id, chat.session_id);
    pieces(agent, again, ['answer two']);
    agent.reply(again, '', 'finished');
    await page.waitForFunction(() => document.querySelectorAll('.message.assistant').length === 2);
    assert.deepEqual(await replyTexts(page), ['answer one\n', 'answer two\n']);

    // The user service is away when the page comes back: refused too, but not signed out; the
    // page keeps trying. The service comes back without its sign-ins (the development service
    // keeps them in memory): that refusal is definite, and the page goes to sign in.
    await stack.stopUms();
    await stack.stopHub();
    await stack.startHub();
    await page.waitForFunction(() => document.getElementById('connection-text').textContent === '登录服务暂时不可用，正在重试...');
    await page.waitForTimeout(1500);
    assert.match(page.url(), /\/index\.html/);
    await stack.startUms();
    await page.waitForURL('**/login.html', {timeout: 15000});
    agent.close();
  });
});

test('connection: too many connections is said, not retried for ever, and a retry button connects', async () => {
  await withStack({}, async (stack, context) => {
    const page = await chatPage(context, stack);
    const cookie = (await context.cookies()).find((c) => c.name === 't');
    await page.goto('about:blank');
    // The person's eight connections, held by the test.
    const held = [];
    while (held.length < 8) {
      const ws = new WebSocket(`ws://127.0.0.1:${stack.port}/ws`, {headers: {Cookie: `t=${cookie.value}`}});
      const ok = await new Promise((resolve) => { ws.once('open', () => resolve(true)); ws.once('error', () => resolve(false)); });
      if (ok) held.push(ws);
      else await new Promise((r) => setTimeout(r, 100));
    }
    await page.goto(stack.url('/index.html'));
    await page.waitForSelector('#connection-retry:not([hidden])', {timeout: 15000});
    assert.match(await page.textContent('#connection-text'), /too many connections/);
    assert.equal(await page.textContent('#user-status'), '已断开');
    held.pop().close();
    await new Promise((r) => setTimeout(r, 300));
    await page.click('#connection-retry');
    await page.waitForSelector('#input-area:not([hidden])');
    await page.waitForSelector('#connection-banner', {state: 'hidden'});
    for (const ws of held) ws.close();
  });
});

test('no agent: a reply that does not start in 60 s ends the wait, an agent that leaves ends it at once and is said', async () => {
  await withStack({}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await context.newPage();
    await page.clock.install();
    await signIn(page, stack, 'ann', 'pw');
    await ask(page, agent, 'hello?');
    assert.equal(await page.isVisible('#stop-button'), true);  // waiting (the text box stays usable)
    await page.clock.fastForward(61000);
    await page.waitForSelector('.notice');
    assert.equal(await page.textContent('.notice'), '60 秒内没有收到回复，请稍后重试');
    assert.equal(await page.isVisible('#stop-button'), false);

    // The agent leaves while the page waits.
    await ask(page, agent, 'still there?');
    agent.close();
    await page.waitForFunction(() => document.querySelectorAll('.notice').length === 2);
    assert.equal(await page.locator('.notice').last().textContent(), '智能体已离线，本次没有回复');
    assert.equal(await page.isVisible('#stop-button'), false);

    // With no agent left, a message is kept but not waited for, and the page says why.
    await page.fill('#message-input', 'anyone?');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#input-notice'), '当前没有智能体在线，消息已保存，但暂时不会有回复');
    assert.equal(await page.isDisabled('#message-input'), false);
    assert.equal(await page.isVisible('#stop-button'), false);

    // An agent that comes back and answers is shown, and the notice goes.
    const back = await scriptedAgent(stack.port);
    const chat = await ask(page, back, 'back?');
    pieces(back, chat, ['yes']);
    await page.waitForSelector('#input-notice', {state: 'hidden'});
    back.reply(chat, '', 'finished');
    await page.waitForSelector('.message.assistant:not(.streaming)');
    assert.deepEqual(await replyTexts(page), ['yes\n']);
    back.close();
  });
});

test('replies: reasoning apart, the text box shrinks, reading up is not disturbed, links open beside, Markdown styled, one agent name', async () => {
  await withStack({}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port, {username: 'Echo'});
    const page = await chatPage(context, stack);
    await page.setViewportSize({width: 1280, height: 800});
    await page.fill('#message-input', 'line one\nline two\nline three\nline four');
    const grown = await page.evaluate(() => document.getElementById('message-input').offsetHeight);
    const chat = await ask(page, agent, 'line one\nline two\nline three\nline four');
    const shrunk = await page.evaluate(() => document.getElementById('message-input').offsetHeight);
    assert.ok(shrunk < grown, `the text box shrinks after sending (${grown} → ${shrunk})`);

    pieces(agent, chat, ['先想一想……'], 0, 'reasoning');
    pieces(agent, chat, ['## 标题\n\n', '| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n\n',
                         '![wide](data:image/gif;base64,R0lGODlhAQABAAAAACw=)\n\n[a link](https://example.invalid/x)\n\n'], 1);
    await page.waitForSelector('.message.assistant h2');
    assert.equal(await page.textContent('.message.assistant h2'), '标题');
    assert.equal(await page.locator('.message.assistant details.reasoning').getAttribute('open'), null);
    assert.equal(await page.textContent('.message.assistant .reasoning-content'), '先想一想……\n');
    assert.equal(await page.locator('.message.assistant .message-content').textContent().then((t) => t.includes('先想')), false);
    const link = page.locator('.message.assistant .message-content a');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    const styles = await page.evaluate(() => {
      const s = (sel) => getComputedStyle(document.querySelector('.message.assistant ' + sel));
      const img = document.querySelector('.message.assistant .message-content img');
      return {td: s('td').borderTopStyle, quote: s('blockquote').borderLeftStyle, imgMax: getComputedStyle(img).maxWidth};
    });
    assert.deepEqual(styles, {td: 'solid', quote: 'solid', imgMax: '100%'});
    assert.equal(await page.textContent('.message.assistant .message-sender'), 'Echo');

    // Reading further up: new pieces do not pull the list down; a button takes the reader back.
    pieces(agent, chat, Array.from({length: 30}, (_, i) => `line ${i}\n\n`), 4);
    await page.waitForFunction(() => document.querySelector('.message.streaming')?.textContent.includes('line 29'));
    await page.evaluate(() => { document.getElementById('chat-container').scrollTop = 0; });
    await page.waitForTimeout(100);
    pieces(agent, chat, ['more\n\n'], 34);
    await page.waitForSelector('#scroll-bottom:not([hidden])');
    assert.equal(await page.evaluate(() => document.getElementById('chat-container').scrollTop), 0);
    await page.click('#scroll-bottom');
    assert.ok(await page.evaluate(() => { const c = document.getElementById('chat-container'); return c.scrollHeight - c.scrollTop - c.clientHeight < 48; }));
    agent.reply(chat, '', 'finished');
    await page.waitForSelector('.message.streaming', {state: 'detached'});
    await page.locator('.message.assistant details.reasoning').scrollIntoViewIfNeeded();
    mkdirSync(ARTIFACTS, {recursive: true});
    await page.screenshot({path: path.join(ARTIFACTS, 'resilience-1280.png')});

    // Reopened from the record, the reply carries the same name.
    await recorded(page, chat.session_id, 2);
    await page.reload();
    await page.waitForSelector('.message.assistant');
    assert.equal(await page.textContent('.message.assistant .message-sender'), 'Echo');
    agent.close();
  });
});

test('sign-in: with the user service down, a short message and a retry', async () => {
  await withStack({}, async (stack, context) => {
    const page = await context.newPage();
    await page.goto(stack.url('/login.html'));
    await page.waitForSelector('#login');
    await stack.stopUms();
    await page.fill('#login', 'ann');
    await page.fill('#password', 'pw');
    await page.click('#login-button');
    await page.waitForSelector('#error-tooltip:not([hidden])');
    assert.equal(await page.textContent('#error-message'), '登录服务暂时不可用，请稍后重试');

    await page.reload();
    await page.waitForSelector('#retry-spec');
    assert.equal(await page.textContent('.load-failure p'), '加载登录配置失败');
    await stack.startUms();
    await page.click('#retry-spec');
    await page.waitForSelector('#login');
    await page.fill('#login', 'ann');
    await page.fill('#password', 'pw');
    await Promise.all([page.waitForURL('**/index.html'), page.click('#login-button')]);
  });
});

test('phone: the sidebar closes after 新对话, delete icons show, no Enter hint', async () => {
  await withStack({}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await chatPage(context, stack);
    const chat = await ask(page, agent, 'from the phone');
    pieces(agent, chat, ['a reply on a small screen']);
    agent.reply(chat, '', 'finished');
    await page.waitForSelector('#stop-button', {state: 'hidden'});  // the reply is over
    assert.equal(await page.isVisible('.input-hint'), false);
    await page.click('#menu-toggle');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
    assert.equal(await page.locator('.history-item .history-delete').evaluate((b) => getComputedStyle(b).opacity), '0.7');
    await page.click('#new-chat');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    await page.click('#menu-toggle');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
    await page.locator('.history-item').click();
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    await page.waitForTimeout(250);  // the end of the slide, for the picture
    mkdirSync(ARTIFACTS, {recursive: true});
    await page.screenshot({path: path.join(ARTIFACTS, 'resilience-390.png')});
    agent.close();
  }, {viewport: {width: 390, height: 844}, hasTouch: true, isMobile: true});
});

// The reply streams on while the page is away; the final bubble holds it exactly once.
async function resumeCase(kind) {
  await withStack({}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await context.newPage();
    await acceptDialogs(page);
    const sockets = [];
    if (kind === 'drop') {
      await page.routeWebSocket(/\/ws/, (ws) => { ws.connectToServer(); sockets.push(ws); });
    }
    await signIn(page, stack, 'ann', 'pw');
    const chat = await ask(page, agent, `resume after a ${kind}`);
    const whole = Array.from({length: 12}, (_, i) => `piece ${i}; `);
    pieces(agent, chat, whole.slice(0, 4));
    await page.waitForFunction(() => document.querySelector('.message.streaming')?.textContent.includes('piece 3'));
    if (kind === 'reload') {
      const reloading = page.reload();
      pieces(agent, chat, whole.slice(4, 8), 4);
      await reloading;
    } else {
      sockets.at(-1).close({code: 4000, reason: 'dropped by the test'});
      pieces(agent, chat, whole.slice(4, 8), 4);
    }
    await page.waitForSelector('#connection-banner', {state: 'hidden'});
    await page.waitForFunction(() => document.querySelector('.message.streaming')?.textContent.includes('piece 7'));
    pieces(agent, chat, whole.slice(8), 8);
    agent.reply(chat, '', 'finished');
    await page.waitForSelector('.message.streaming', {state: 'detached'});
    assert.deepEqual(await replyTexts(page), [whole.join('').trim() + '\n']);
    assert.equal(sessionInAddress(page), chat.session_id);
    agent.close();
  });
}

test('resume: a reload mid-reply shows the whole reply once', () => resumeCase('reload'));
test('resume: a socket dropped mid-reply shows the whole reply once', () => resumeCase('drop'));
