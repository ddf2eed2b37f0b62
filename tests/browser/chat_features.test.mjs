// What people expect of a chat page, tried in Chromium against the real server: highlighted code
// and copy buttons, typing while a reply streams, Esc, regenerating a reply, renaming and searching
// sessions, attachments, in-page dialogs, message times, and the page by keyboard and for axe-core.
import {test, before, after, describe} from 'node:test';
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import {startStack, scriptedAgent, launchBrowser, signIn, answerDialog, ARTIFACTS} from './stack.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const USERS = ['ann', 'bob', 'cat', 'dan', 'eve', 'fay', 'gus', 'hal'].map((login) => ({login, password: 'pw', name: login.toUpperCase()}));
const PNG = readFileSync(new URL('../../frontend/images/logo.png', import.meta.url));  // a real picture to upload

let browser;
let stack;
let agent;
before(async () => {
  [browser, stack] = await Promise.all([launchBrowser(), startStack({users: USERS})]);
  agent = await scriptedAgent(stack.port);
  mkdirSync(ARTIFACTS, {recursive: true});
});
after(async () => {
  agent?.close();
  await browser?.close();
  await stack?.stop();
});

// A signed-in page of its own for each case; the browser's own dialogs must never appear.
async function openPage(login, {width = 1280, height = 800} = {}) {
  const context = await browser.newContext({viewport: {width, height}});
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: stack.url('')});
  const page = await context.newPage();
  page.browserDialogs = [];
  page.on('dialog', (d) => { page.browserDialogs.push(d.message()); d.dismiss(); });
  await signIn(page, stack, login, 'pw');
  return page;
}

// Sends `text` from the page and answers it with `reply` in pieces; resolves to the chat the agent got.
async function ask(page, text, reply) {
  await page.fill('#message-input', text);
  await page.keyboard.press('Enter');
  const chat = await agent.next((m) => m.payload?.type === 'chat' && m.payload.data?.content === text && !m.answered);
  chat.answered = true;
  if (reply !== undefined) await answer(page, chat, reply);
  return chat;
}
async function answer(page, chat, reply) {
  let index = 0;
  for (const piece of reply.match(/[\s\S]{1,16}/g) || ['']) agent.reply(chat, piece, 'reply', {index: index++});
  agent.reply(chat, '', 'finished');
  await page.waitForSelector('#stop-button', {state: 'hidden'});
}

// Waits until the server's record of the session holds `count` messages (recording is asynchronous).
async function recorded(page, sessionId, count) {
  await page.waitForFunction(async ([id, n]) => {
    const reply = await (await fetch('/api/sessions/' + id)).json();
    return (reply.data?.messages || []).length === n;
  }, [sessionId, count], {polling: 50});
}

const isStop = (m) => m.type === 'stop_stream' || m.payload?.type === 'stop_stream';
const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

async function screenshots(page, name) {
  await page.setViewportSize({width: 1280, height: 800});
  await page.screenshot({path: path.join(ARTIFACTS, `${name}-1280.png`)});
  await page.setViewportSize({width: 390, height: 844});
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
  await page.screenshot({path: path.join(ARTIFACTS, `${name}-390.png`)});
  await page.setViewportSize({width: 1280, height: 800});
}

async function axeViolations(page) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, {resultTypes: ['violations']});
    return result.violations.map((v) => ({id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5)}));
  });
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

const REPLY = [
  'Here is code:',
  '',
  '```js',
  'const answer = 42; // the answer',
  'function twice(x) { return "x" + x; }',
  '```',
  '',
  '| name | value |',
  '|:--|--:|',
  '| a | 1 |',
  '| b | 2 |',
  '',
  '> a quoted line',
  '',
  // A picture 2400 pixels wide.
  '![wide](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAACWAAAAACCAAAAAD5grgwAAAAH0lEQVR42u3QIQEAAAACIKc73RNGmEAKAMBVFAAAfA2Z8GCIVHZqKQAAAABJRU5ErkJggg==)',
  '',
  '```',
  'plain text block',
  '```',
].join('\n');

describe('replies', () => {
  test('code is highlighted by language; code blocks and replies copy; tables, quotes and pictures are styled', async () => {
    const page = await openPage('ann');
    await ask(page, 'show me everything', REPLY);
    const reply = page.locator('.message.assistant').last();
    // Highlighted as JavaScript, with the language named; a block without a language stays plain.
    assert.deepEqual(await reply.locator('.code-language').allTextContents(), ['js', 'text']);
    assert.ok(await reply.locator('pre code.hljs .hljs-keyword').count() >= 2);
    assert.equal(await reply.locator('pre code.hljs .hljs-string').first().textContent(), '"x"');
    assert.equal(await reply.locator('.code-block').nth(1).locator('code.hljs').count(), 0);

    await reply.locator('.copy-code').first().click();
    assert.equal(await clipboard(page), 'const answer = 42; // the answer\nfunction twice(x) { return "x" + x; }\n');
    await page.waitForFunction(() => document.querySelector('.copy-code').textContent === '已复制');
    await reply.locator('.copy-reply').click();
    assert.equal(await clipboard(page), REPLY);

    const styles = await reply.evaluate((el) => {
      const content = el.querySelector('.message-content');
      const td = content.querySelector('td');
      const quote = content.querySelector('blockquote');
      const img = content.querySelector('img');
      return {
        cellBorder: getComputedStyle(td).borderTopStyle,
        quoteBorder: getComputedStyle(quote).borderLeftStyle,
        imageFits: img.getBoundingClientRect().width <= content.getBoundingClientRect().width,
        imageWidth: img.getBoundingClientRect().width,
      };
    });
    assert.deepEqual({...styles, imageWidth: styles.imageWidth > 100}, {cellBorder: 'solid', quoteBorder: 'solid', imageFits: true, imageWidth: true});
    await page.locator('.message.assistant').last().hover();
    await screenshots(page, 'features-reply');
    assert.deepEqual(page.browserDialogs, []);
    await page.context().close();
  });
});

describe('composing while a reply streams', () => {
  test('the text box stays usable, sending waits for the end of the reply; Esc stops it', async () => {
    const page = await openPage('bob');
    const chat = await ask(page, 'first question');
    agent.reply(chat, 'streaming', 'reply', {index: 0});
    await page.waitForSelector('.message.streaming');
    // Typing while it streams, and Enter: nothing goes out yet, the text stays.
    await page.fill('#message-input', 'second question');
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#message-input'), 'second question');
    assert.equal(await page.locator('.message.user').count(), 1);
    agent.reply(chat, ' on', 'reply', {index: 1});
    agent.reply(chat, '', 'finished');
    await page.waitForSelector('#send-button:not([disabled])');
    await page.keyboard.press('Enter');
    const second = await agent.next((m) => m.payload?.data?.content === 'second question');
    // Nothing else reached the agent between the two questions.
    const chats = agent.received.filter((m) => m.payload?.type === 'chat' && m.session_id === chat.session_id);
    assert.deepEqual(chats.map((m) => m.payload.data.content), ['first question', 'second question']);
    assert.equal(second.session_id, chat.session_id);

    // Esc stops the reply that streams: the stop request names the session, the text box is free.
    agent.reply(second, 'partial', 'reply', {index: 0});
    await page.waitForSelector('.message.streaming');
    await page.fill('#message-input', 'typed meanwhile');
    await page.keyboard.press('Escape');
    const stopped = await agent.next((m) => isStop(m) && m.session_id === chat.session_id);
    await page.waitForSelector('#stop-button', {state: 'hidden'});
    assert.equal(await page.locator('.message.streaming').count(), 0);
    assert.equal(await page.inputValue('#message-input'), 'typed meanwhile');
    await page.context().close();
  });
});

describe('regenerating', () => {
  test('the last question goes out again; both replies are alternatives, live and when reopened', async () => {
    const page = await openPage('cat');
    const chat = await ask(page, 'tell me a joke', 'first joke');
    await page.click('.message.assistant .regenerate');
    const again = await agent.next((m) => m.payload?.data?.content === 'tell me a joke' && m !== chat);
    assert.equal(again.session_id, chat.session_id);
    assert.equal(await page.locator('.message.user').count(), 1);  // not shown a second time
    await answer(page, again, 'second joke');
    const visible = page.locator('.message.assistant:not([hidden]):not(.thinking)');
    assert.equal(await visible.count(), 1);
    assert.equal((await visible.locator('.message-content').textContent()).trim(), 'second joke');
    assert.equal(await visible.locator('.alternatives-count').textContent(), '2/2');
    await visible.locator('.alternatives-prev').click();
    assert.equal((await visible.locator('.message-content').textContent()).trim(), 'first joke');
    assert.equal(await visible.locator('.alternatives-count').textContent(), '1/2');
    // The regenerate button stays with the last reply of the conversation.
    assert.equal(await page.locator('.regenerate').count(), 1);

    // Reopened from the record (the session file keeps both replies): the same alternatives.
    await recorded(page, chat.session_id, 4);
    await page.reload();
    await page.locator('.history-item .history-title').first().click();
    await page.waitForSelector('.message.assistant:not([hidden])');
    assert.equal(await page.locator('.message.user').count(), 1);
    assert.equal((await visible.locator('.message-content').textContent()).trim(), 'second joke');
    assert.equal(await visible.locator('.alternatives-count').textContent(), '2/2');
    await visible.locator('.alternatives-prev').click();
    assert.equal((await visible.locator('.message-content').textContent()).trim(), 'first joke');
    await page.context().close();
  });
});

describe('sessions', () => {
  test('renamed in a dialog and on the server; filtered by the search box', async () => {
    const page = await openPage('dan');
    const first = await ask(page, 'Alpha question', 'a');
    await page.click('#new-chat');
    await answerDialog(page, '确定要开始新对话吗？当前对话记录将被清空。', true);
    await ask(page, 'beta question', 'b');
    await page.click('#new-chat');
    await answerDialog(page, '确定要开始新对话吗？当前对话记录将被清空。', true);
    await ask(page, 'another ALPHA', 'c');
    const titles = () => page.locator('.history-item:not([hidden]) .history-title').allTextContents();
    // Each title comes with the acknowledgement, once its first message is recorded.
    await page.waitForFunction(() => {
      const shown = [...document.querySelectorAll('.history-item .history-title')].map((t) => t.textContent).sort();
      return JSON.stringify(shown) === JSON.stringify(['Alpha question', 'another ALPHA', 'beta question']);
    });

    await page.fill('#session-search', 'alpha');
    assert.deepEqual((await titles()).sort(), ['Alpha question', 'another ALPHA']);
    await page.fill('#session-search', 'nothing like it');
    assert.deepEqual(await titles(), []);
    assert.equal(await page.isVisible('.history-no-match'), true);
    assert.equal(await page.isVisible('.history-group-title'), false);
    await page.fill('#session-search', '');
    assert.equal((await titles()).length, 3);

    // Rename: cancelled changes nothing; accepted goes to the server and shows.
    const entry = page.locator(`.history-item[data-session-id="${first.session_id}"]`);
    await entry.locator('.history-rename').click();
    await answerDialog(page, '重命名会话', false);
    assert.equal(await entry.locator('.history-title').textContent(), 'Alpha question');
    await entry.locator('.history-rename').click();
    await answerDialog(page, '重命名会话', '  Renamed topic  ');
    await page.waitForFunction((id) => document.querySelector(`.history-item[data-session-id="${id}"] .history-title`).textContent === 'Renamed topic', first.session_id);
    await page.reload();
    await page.waitForSelector(`.history-item[data-session-id="${first.session_id}"]`);
    assert.equal(await entry.locator('.history-title').textContent(), 'Renamed topic');
    await page.fill('#session-search', 'renamed');
    assert.deepEqual(await titles(), ['Renamed topic']);

    // A refused rename says so in a dialog and keeps the title.
    await page.route('**/api/sessions/*', (route) => route.request().method() === 'PATCH'
      ? route.fulfill({status: 403, contentType: 'application/json', body: '{"code": 403, "mesg": "no"}'}) : route.fallback());
    await entry.locator('.history-rename').click();
    await answerDialog(page, '重命名会话', 'not allowed');
    await answerDialog(page, '重命名失败，请稍后重试', true);
    assert.equal(await entry.locator('.history-title').textContent(), 'Renamed topic');
    assert.deepEqual(page.browserDialogs, []);
    await page.context().close();
  });
});

describe('attachments', () => {
  test('a picture and a file go out as parts and show as a picture and a link, live and reopened', async () => {
    const page = await openPage('eve');
    await page.setInputFiles('#attach-input', [
      {name: 'dot.png', mimeType: 'image/png', buffer: PNG},
      {name: 'notes [v2].pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 notes')},
    ]);
    await page.waitForFunction(() => document.querySelectorAll('.attachment.uploaded').length === 2);
    await page.fill('#message-input', 'look at these');
    await page.keyboard.press('Enter');
    const chat = await agent.next((m) => Array.isArray(m.payload?.data?.content));
    const [text, image, file] = chat.payload.data.content;
    assert.deepEqual(text, {type: 'text', text: 'look at these'});
    assert.equal(image.type, 'image_url');
    assert.match(image.image_url.url, /^\/api\/files\/[0-9a-f-]{36}\.png$/);
    assert.equal(file.type, 'text');
    assert.match(file.text, /^\[notes \\\[v2\\\]\.pdf\]\(\/api\/files\/[0-9a-f-]{36}\.pdf\)$/);
    assert.equal(await page.locator('.attachment').count(), 0);

    const check = async () => {
      const own = page.locator('.message.user').first();
      await own.locator('img.attachment-image').evaluate((img) => img.complete || new Promise((r) => { img.onload = r; }));
      assert.ok(await own.locator('img.attachment-image').evaluate((img) => img.naturalWidth) > 1);
      assert.equal(await own.locator('img.attachment-image').getAttribute('src'), image.image_url.url);
      assert.equal(await own.locator('a.attachment-link').textContent(), '📎 notes [v2].pdf');
      assert.equal(await own.locator('a.attachment-link').getAttribute('href'), file.text.match(/\((.*)\)$/)[1]);
      assert.equal(await own.locator('a.attachment-link').getAttribute('rel'), 'noopener noreferrer');
      assert.equal(await own.locator('.message-text').textContent(), 'look at these');
    };
    await check();
    await answer(page, chat, 'nice picture');
    await screenshots(page, 'features-attachments');

    await recorded(page, chat.session_id, 2);
    await page.reload();
    await page.locator('.history-item .history-title').first().click();
    await page.waitForSelector('.message.assistant');
    assert.equal(await page.locator('.history-item .history-title').first().textContent(), 'look at these');
    await check();

    // A type the server does not take is refused in a dialog; nothing is attached.
    await page.setInputFiles('#attach-input', [{name: 'tool.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ')}]);
    await answerDialog(page, '文件上传失败：tool.exe（file type not allowed）', true);
    assert.equal(await page.locator('.attachment').count(), 0);
    assert.deepEqual(page.browserDialogs, []);
    await page.context().close();
  });
});

describe('dialogs and times', () => {
  test('in-page dialogs in place of the browser\'s; each message shows its time on hover', async () => {
    const page = await openPage('fay');
    await ask(page, 'what time is it', 'now');
    // New chat, cancelled with Esc: the conversation stays.
    await page.click('#new-chat');
    await page.waitForSelector('dialog.page-dialog[open]');
    await page.screenshot({path: path.join(ARTIFACTS, 'features-dialog-1280.png')});
    await page.keyboard.press('Escape');
    await page.waitForSelector('dialog.page-dialog', {state: 'detached'});
    assert.equal(await page.locator('#messages .message').count(), 2);

    const own = page.locator('.message.user').first();
    assert.equal(await own.locator('.message-time').isVisible(), false);
    await own.hover();
    const time = own.locator('.message-time');
    assert.equal(await time.isVisible(), true);
    const now = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    assert.match(await time.textContent(), /^\d\d:\d\d$/);
    assert.ok((await time.getAttribute('title')).startsWith(`${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`));

    // A session that cannot be loaded says so in a dialog.
    await page.route('**/api/sessions/*', (route) => route.fulfill({status: 500, body: 'down'}));
    await page.locator('.history-item .history-title').first().click();
    await answerDialog(page, '加载会话失败，请稍后重试', true);
    assert.deepEqual(page.browserDialogs, []);
    await page.context().close();
  });
});

describe('accessibility', () => {
  test('axe-core finds nothing serious or critical on the sign-in page and the chat page', async () => {
    const context = await browser.newContext({viewport: {width: 1280, height: 800}});
    const page = await context.newPage();
    await page.goto(stack.url('/login.html'));
    await page.waitForSelector('#login');
    assert.deepEqual(await axeViolations(page), [], 'the sign-in page');
    await context.close();

    const chatPage = await openPage('hal');
    await ask(chatPage, 'everything, please', REPLY);
    await chatPage.waitForSelector('.message.assistant .code-block');
    assert.deepEqual(await axeViolations(chatPage), [], 'the chat page with a reply');
    await chatPage.emulateMedia({colorScheme: 'dark'});
    assert.deepEqual(await axeViolations(chatPage), [], 'the chat page with a reply, dark');
    await chatPage.emulateMedia({colorScheme: 'light'});
    await chatPage.click('#new-chat');
    await chatPage.waitForSelector('dialog.page-dialog[open]');
    assert.deepEqual(await axeViolations(chatPage), [], 'the chat page with a dialog');
    await chatPage.context().close();
  });

  test('by keyboard: the Tab order reaches every control, and Enter or Space uses it', async () => {
    const page = await openPage('gus');
    // Listening from the start: the browser hands file choosers to the test from then on.
    const chosen = new Promise((resolve) => page.once('filechooser', resolve));
    const earlier = await ask(page, 'an earlier topic', 'earlier answer');
    await page.click('#new-chat');
    await answerDialog(page, '确定要开始新对话吗？当前对话记录将被清空。', true);
    const chat = await ask(page, 'code please', 'Sure:\n\n```py\nprint("hi")\n```\n');
    await page.waitForFunction(async () => (await (await fetch('/api/sessions')).json()).data?.length === 2, null, {polling: 50});
    await page.reload();
    await page.locator(`.history-item[data-session-id="${chat.session_id}"] .history-title`).click();
    await page.waitForSelector('.message.assistant .copy-code');

    // The whole Tab order, once round the page from "新对话".
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return 'body';
      if (el === window.firstFocused) return 'again';
      return el.id ? '#' + el.id : '.' + String(el.className).split(' ').filter(Boolean).join('.');
    });
    await page.focus('#new-chat');
    await page.evaluate(() => { window.firstFocused = document.activeElement; });
    const order = ['#new-chat'];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      const here = await focused();
      if (here === 'again') break;
      order.push(here);
    }
    const expected = ['#new-chat', '#session-search', '.history-title', '.history-rename', '.history-delete',
                      '#logout', '.copy-button.copy-code', '.copy-button.copy-reply', '.regenerate', '#attach-button',
                      '#message-input'];
    const positions = expected.map((e) => order.indexOf(e));
    assert.ok(positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1])), `Tab order: ${order.join(' ')}`);
    assert.equal(order.filter((e) => e === '.history-title').length, 2);

    const tabTo = async (selector, key = 'Tab') => {
      for (let i = 0; i < 40; i++) {
        if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
        await page.keyboard.press(key);
      }
      throw new Error(`Tab never reaches ${selector}`);
    };
    await page.evaluate(() => document.activeElement.blur());
    await tabTo('.copy-code');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.copy-code').textContent === '已复制');
    assert.equal(await clipboard(page), 'print("hi")\n');
    await tabTo('.copy-reply');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelector('.copy-reply').textContent === '已复制');
    assert.equal(await clipboard(page), 'Sure:\n\n```py\nprint("hi")\n```\n');

    // Send with Enter on the button, stop with Space.
    await page.fill('#message-input', 'by keyboard');
    await tabTo('#send-button');
    await page.keyboard.press('Enter');
    const sent = await agent.next((m) => m.payload?.data?.content === 'by keyboard');
    assert.equal(sent.session_id, chat.session_id);
    await page.focus('#message-input');
    await tabTo('#stop-button');
    await page.keyboard.press('Space');
    await agent.next((m) => isStop(m) && m.session_id === chat.session_id);
    await page.waitForSelector('#stop-button', {state: 'hidden'});

    // The attach button opens the file chooser.
    await tabTo('#attach-button', 'Shift+Tab');
    await page.keyboard.press('Enter');
    const chooser = await chosen;
    assert.equal(chooser.isMultiple(), true);

    // Search, then the entry, its rename and its delete.
    await page.evaluate(() => document.activeElement.blur());
    await tabTo('#session-search');
    await page.keyboard.type('earlier');
    assert.equal(await page.locator('.history-item:not([hidden])').count(), 1);
    await tabTo('.history-item:not([hidden]) .history-title');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.message.user .message-content')?.textContent === 'an earlier topic');
    await tabTo('.history-item:not([hidden]) .history-rename');
    await page.keyboard.press('Enter');
    await page.waitForSelector('dialog.page-dialog[open] .page-dialog-input');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('kept by keyboard');
    await page.keyboard.press('Enter');
    await page.waitForFunction((id) => document.querySelector(`.history-item[data-session-id="${id}"] .history-title`).textContent === 'kept by keyboard', earlier.session_id);
    await page.fill('#session-search', '');
    await page.focus('#session-search');
    await tabTo(`.history-item[data-session-id="${earlier.session_id}"] .history-delete`);
    await page.keyboard.press('Space');
    await page.waitForSelector('dialog.page-dialog[open]');
    await page.keyboard.press('Enter');  // the OK button has the focus
    await page.waitForFunction(() => document.querySelectorAll('.history-item').length === 1);

    // New chat: Enter, then Escape keeps the conversation; Space and Enter clear it.
    await page.evaluate(() => document.activeElement.blur());
    await tabTo('#new-chat');
    await page.keyboard.press('Space');
    await page.waitForSelector('dialog.page-dialog[open]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#welcome:not([hidden])');

    // Sign-out with Enter.
    await tabTo('#logout');
    await Promise.all([page.waitForURL('**/login.html'), page.keyboard.press('Enter')]);
    assert.deepEqual(page.browserDialogs, []);
    await page.context().close();
  });
});
