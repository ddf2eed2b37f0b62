// The sign-in page and the chat page in Debian's Chromium, against the real server.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdirSync} from 'node:fs';
import path from 'node:path';
import {startStack, scriptedAgent, launchBrowser, signIn, answerDialog, ARTIFACTS} from './stack.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withStack(options, body) {
  const stack = await startStack(options);
  const context = await browser.newContext();
  try {
    await body(stack, context);
  } finally {
    await context.close();
    await stack.stop();
  }
}

const ANN = {login: 'ann', password: 'pw', name: 'Ann <b>&'};

test('sign-in: one method, trimmed fields, the service\'s message, then the chat page', async () => {
  await withStack({users: [ANN]}, async (stack, context) => {
    const page = await context.newPage();
    const posted = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/um/login')) posted.push(r.postData()); });
    await page.goto(stack.url('/login.html'));
    assert.equal(await page.title(), '小澈 - 知识库');
    await page.waitForSelector('#login');
    assert.equal(await page.isDisabled('#login-button'), false);  // one method: shown at once
    assert.equal(await page.locator('#auth-method').count(), 0);

    await page.fill('#login', '  ann  ');
    await page.fill('#password', 'wrong');
    await page.click('#login-button');
    await page.waitForSelector('#error-tooltip:not([hidden])');
    assert.equal(await page.textContent('#error-message'), '用户名或密码错误');
    assert.equal(posted[0], 'realm=halyx&login=ann&password=wrong');
    await page.waitForSelector('#error-tooltip', {state: 'hidden', timeout: 4000});

    await page.fill('#password', 'pw');
    await Promise.all([page.waitForURL('**/index.html'), page.click('#login-button')]);
    assert.equal(await page.title(), '小澈 - 智能助手');
    assert.equal(await page.textContent('#user-name'), 'Ann <b>&');
    const cookies = await context.cookies();
    assert.ok(cookies.some((c) => c.name === 't' && c.httpOnly));

    // Opening the sign-in page signs out.
    await page.goto(stack.url('/login.html'));
    assert.ok(!(await context.cookies()).some((c) => c.name === 't'));
    await page.goto(stack.url('/'));
    assert.match(page.url(), /\/login\.html$/);
  });
});

test('sign-in: several methods, the user and pass fields', async () => {
  await withStack({users: [ANN]}, async (stack, context) => {
    const page = await context.newPage();
    await page.route('**/api/um/login/spec*', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({code: 200, mesg: 'ok', data: {auths: [
        {id: 1, type: '<i>密码</i>', args: [{id: 'user', type: 'text', hint: 'ignored'}, {id: 'pass', type: 'password', hint: '密码'}]},
        {id: 2, type: '验证码', args: [{id: 'code', type: 'text', hint: '<b>code</b>'}]},
      ]}}),
    }));
    await page.goto(stack.url('/login.html'));
    await page.waitForSelector('#auth-method');
    assert.equal(await page.isDisabled('#login-button'), true);
    assert.deepEqual(await page.locator('#auth-method option').allTextContents(), ['请选择登录方式', '<i>密码</i>', '验证码']);
    await page.selectOption('#auth-method', '1');
    assert.equal(await page.isDisabled('#login-button'), false);
    assert.equal(await page.getAttribute('#user', 'placeholder'), '请输入手机号');
    assert.equal(await page.getAttribute('#pass', 'type'), 'password');
    await page.click('.eye');
    assert.equal(await page.getAttribute('#pass', 'type'), 'text');
    await page.click('.eye');
    assert.equal(await page.getAttribute('#pass', 'type'), 'password');
    assert.equal(await page.textContent('.field-note'), '如果您忘记密码请联系管理员');
    await page.selectOption('#auth-method', '2');
    assert.equal(await page.getAttribute('#code', 'placeholder'), '<b>code</b>');
    await page.selectOption('#auth-method', '');
    assert.equal(await page.locator('#auth-fields input').count(), 0);
    assert.equal(await page.isDisabled('#login-button'), true);
  });
});

test('chat: streamed pieces, thinking, the sidebar entry, text that is not markup, stop', async () => {
  await withStack({users: [ANN]}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await context.newPage();
    // An empty list from the server: the sidebar entry below comes from the first streamed piece.
    await page.route('**/api/sessions', (route) => route.fulfill({contentType: 'application/json', body: '{"code": 200, "data": []}'}));
    await signIn(page, stack, 'ann', 'pw');
    const joined = await agent.next((m) => m.type === 'user_joined');
    assert.equal(joined.username, 'Ann <b>&');

    await page.fill('#message-input', 'Hi <b>there</b>, a first question that is long enough to be cut');
    await page.keyboard.press('Enter');
    // The text box stays usable while the reply is awaited; only sending waits.
    assert.equal(await page.isDisabled('#message-input'), false);
    assert.equal(await page.getAttribute('#message-input', 'placeholder'), '等待 AI 回复中...');
    assert.equal(await page.isVisible('#stop-button'), true);
    const chat = await agent.next((m) => m.payload?.type === 'chat' && m.from === 'user_1');
    assert.equal(await page.textContent('.message.user .message-content'),
                 'Hi <b>there</b>, a first question that is long enough to be cut');

    agent.reply(chat, 'Let me think', 'thinking');
    await page.waitForSelector('.message.thinking');
    agent.reply(chat, 'Hel', 'reply', {index: 0});
    await page.waitForSelector('.message.streaming');
    assert.equal(await page.isVisible('.message.thinking'), false);
    agent.reply(chat, 'lo ', 'reply', {index: 1});
    agent.reply(chat, '**you**', 'reply', {index: 2});
    agent.reply(chat, '', 'finished');
    await page.waitForSelector('.message.streaming', {state: 'detached'});
    const bubbles = page.locator('.message.assistant:not([hidden])');
    assert.equal(await bubbles.count(), 1);
    assert.equal((await bubbles.locator('.message-content').textContent()).trim(), 'Hello you');
    assert.equal(await bubbles.locator('strong').textContent(), 'you');
    assert.equal(await page.isDisabled('#message-input'), false);
    const entries = page.locator('.history-item');
    assert.equal(await entries.count(), 1);
    assert.equal(await entries.first().locator('.history-title').textContent(), 'Hi <b>there</b>, a first quest...');
    assert.match(await entries.first().getAttribute('class'), /active/);

    // Raw HTML from an agent is text; a second reply in the session adds no sidebar entry.
    await page.fill('#message-input', 'more');
    await page.click('#send-button');
    const second = await agent.next((m) => m.payload?.data?.content === 'more');
    assert.equal(second.session_id, chat.session_id);
    agent.reply(second, '<img src=x onerror="window.pwned=1">', 'reply', {index: 0});
    await page.waitForFunction(() => document.querySelectorAll('.message.assistant:not(.thinking)').length === 2);
    assert.equal(await page.locator('.message.assistant img:not(.message-avatar img)').count(), 0);
    assert.match(await page.locator('.message.assistant .message-content').last().textContent(), /<img src=x/);
    assert.equal(await entries.count(), 1);

    // Stop: the stop message names the session, and the text box is free again at once.
    await page.click('#stop-button');
    const stopped = await agent.next((m) => m.type === 'stop_stream' || m.payload?.type === 'stop_stream');
    assert.equal(stopped.session_id, chat.session_id);
    assert.equal(await page.isDisabled('#message-input'), false);
    assert.equal(await page.isVisible('#send-button'), true);
    assert.equal(await page.locator('.message.streaming').count(), 0);
    agent.close();
  });
});

test('the pages\' security policy blocks nothing they need; a Markdown table keeps its alignment', async () => {
  await withStack({users: [ANN]}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await context.newPage();
    await page.addInitScript(() => {
      window.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    await signIn(page, stack, 'ann', 'pw');
    assert.deepEqual(await page.evaluate(() => window.violations), [], 'on the way in');
    await page.fill('#message-input', 'a table, please');
    await page.keyboard.press('Enter');
    const chat = await agent.next((m) => m.payload?.type === 'chat' && m.from === 'user_1');
    agent.reply(chat, '| left | centre | right |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n\n![pixel](data:image/gif;base64,R0lGODlhAQABAAAAACw=)', 'reply', {index: 0});
    agent.reply(chat, '', 'finished');
    await page.waitForSelector('.message.assistant table');
    const cells = page.locator('.message.assistant table tbody td');
    const aligned = [];
    for (let i = 0; i < 3; i++) {
      aligned.push(await cells.nth(i).evaluate((td) => [td.className, getComputedStyle(td).textAlign, td.hasAttribute('style')]));
    }
    assert.deepEqual(aligned, [['align-left', 'left', false], ['align-center', 'center', false], ['align-right', 'right', false]]);
    assert.deepEqual(await page.evaluate(() => window.violations), []);
    agent.close();
  });
});

test('sessions: grouped by day, reopened, deleted (also when the envelope reports a failure)', async () => {
  await withStack({users: [ANN]}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await context.newPage();
    await signIn(page, stack, 'ann', 'pw');
    assert.equal(await page.textContent('.history-empty'), '💬暂无历史记录');
    for (const text of ['first topic', 'second topic']) {
      if (text === 'second topic') {
        await page.click('#new-chat');
        await answerDialog(page, '确定要开始新对话吗？当前对话记录将被清空。', true);
        await page.waitForSelector('#welcome:not([hidden])');
      }
      await page.fill('#message-input', text);
      await page.keyboard.press('Enter');
      const chat = await agent.next((m) => m.payload?.data?.content === text);
      agent.reply(chat, `answer to ${text}`, 'reply', {index: 0});
      agent.reply(chat, '', 'finished');
      await page.waitForSelector('#stop-button', {state: 'hidden'});  // the reply is over
    }
    // The reply can reach the page before the recorder has indexed the question that opened its
    // session (recording is asynchronous), so wait for the server's list before reloading.
    await page.waitForFunction(async () => {
      const reply = await (await fetch('/api/sessions')).json();
      return reply.data?.length === 2;
    }, null, {polling: 50});
    await page.reload();
    // The list is filled in once the page has the server's answer: both sessions show.
    await page.waitForFunction(() => document.querySelectorAll('.history-item').length === 2, null, {polling: 50});
    assert.deepEqual(await page.locator('.history-group-title').allTextContents(), ['今天']);
    assert.equal(await page.locator('.history-item').count(), 2);

    await page.locator('.history-item', {hasText: 'first topic'}).click();
    await page.waitForSelector('.message.assistant');
    assert.deepEqual(await page.locator('.message-content').allTextContents(), ['first topic', 'answer to first topic\n']);
    assert.match(await page.locator('.history-item', {hasText: 'first topic'}).getAttribute('class'), /active/);

    // The server refuses (an envelope with code 403, HTTP 200): the entry still goes.
    await page.route('**/api/sessions/*', (route) => route.request().method() === 'DELETE'
      ? route.fulfill({contentType: 'application/json', body: '{"code": 403, "mesg": "no"}'}) : route.fallback());
    await page.locator('.history-item', {hasText: 'first topic'}).locator('.history-delete').click();
    await answerDialog(page, '确定要删除这个会话吗？此操作不可恢复。', true);
    await page.waitForFunction(() => document.querySelectorAll('.history-item').length === 1);
    assert.equal(await page.locator('#messages .message').count(), 0);
    assert.equal(await page.isVisible('#welcome'), true);
    await page.unroute('**/api/sessions/*');
    await page.locator('.history-item .history-delete').click();
    await answerDialog(page, '确定要删除这个会话吗？此操作不可恢复。', true);
    await page.waitForSelector('.history-empty');

    // Days: today, yesterday, then dates.
    const day = (offset) => { const d = new Date(); d.setDate(d.getDate() - offset); d.setHours(12); return d; };
    await page.route('**/api/sessions', (route) => route.fulfill({contentType: 'application/json', body: JSON.stringify({code: 200, data: [
      {session_id: 'a', title: 'today', created_at: day(0).toISOString()},
      {session_id: 'b', title: 'yesterday', created_at: day(1).toISOString()},
      {session_id: 'c', title: 'older', created_at: day(5).toISOString()},
    ]})}));
    await page.reload();
    await page.waitForSelector('.history-item');
    const d5 = day(5);
    const pad = (n) => String(n).padStart(2, '0');
    assert.deepEqual(await page.locator('.history-group-title').allTextContents(),
                     ['今天', '昨天', `${d5.getFullYear()}-${pad(d5.getMonth() + 1)}-${pad(d5.getDate())}`]);
    agent.close();
  });
});

test('the user name: filled in by the server, else ?user=, else 用户; no sending after the socket closes', async () => {
  await withStack({users: [ANN]}, async (stack, context) => {
    const page = await context.newPage();
    await signIn(page, stack, 'ann', 'pw');
    // The same page with the server's name left empty.
    await page.route('**/index.html*', async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/data-username="[^"]*"/, 'data-username=""');
      await route.fulfill({response: res, body});
    });
    await page.goto(stack.url('/index.html?user=alice'));
    await page.waitForSelector('#input-area:not([hidden])');
    assert.equal(await page.textContent('#user-name'), 'alice');
    await page.goto(stack.url('/index.html'));
    await page.waitForSelector('#input-area:not([hidden])');
    assert.equal(await page.textContent('#user-name'), '用户');

    stack.hub.kill('SIGTERM');
    await new Promise((r) => stack.hub.once('exit', r));
    await page.fill('#message-input', 'anyone there?');
    assert.equal(await page.isDisabled('#send-button'), true);
  });
});

test('the example agent answers; the chat page at 1280 and 390 pixels', async () => {
  await withStack({users: [{login: 'demo', password: 'pw', name: 'Demo'}]}, async (stack, context) => {
    const agent = await scriptedAgent(stack.port);
    const page = await context.newPage();
    await page.setViewportSize({width: 1280, height: 800});
    await signIn(page, stack, 'demo', 'pw');
    await page.fill('#message-input', 'Show me what you can render');
    await page.keyboard.press('Enter');
    const chat = await agent.next((m) => m.payload?.type === 'chat' && m.from === 'user_1');
    const answer = 'Here is a **short** answer:\n\n- one item\n- another item\n\n```cpp\nint main() { return 0; }\n```\n';
    let index = 0;
    for (const piece of answer.match(/[\s\S]{1,12}/g)) agent.reply(chat, piece, 'reply', {index: index++});
    agent.reply(chat, '', 'finished');
    await page.waitForSelector('.message.assistant pre code');
    await page.waitForSelector('.message.streaming', {state: 'detached'});
    assert.equal(await page.locator('.message.assistant li').count(), 2);
    mkdirSync(ARTIFACTS, {recursive: true});
    await page.screenshot({path: path.join(ARTIFACTS, 'chat-1280.png')});
    await page.setViewportSize({width: 390, height: 844});
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    await page.waitForTimeout(300);  // the end of the slide, for the picture
    await page.screenshot({path: path.join(ARTIFACTS, 'chat-390.png')});
    await page.click('#menu-toggle');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
    agent.close();
  });
});

test('the example agent answers a signed-in person', async () => {
  await withStack({users: [ANN], exampleAgent: true}, async (stack, context) => {
    const page = await context.newPage();
    await signIn(page, stack, 'ann', 'pw');
    await page.fill('#message-input', 'hello agent');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.message.assistant:not(.thinking):not(.streaming)', {timeout: 15000});
    await page.waitForSelector('#stop-button', {state: 'hidden', timeout: 15000});  // the reply is over
    assert.notEqual((await page.locator('.message.assistant .message-content').last().textContent()).trim(), '');
  });
});
