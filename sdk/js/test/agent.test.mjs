// The TypeScript SDK against the real server: streaming, stops, reconnects, history, a bad key.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import path from 'node:path';
import {afterEach, test} from 'node:test';

import {Agent, KeyRefused} from '../dist/index.js';
import {AGENT_KEY, ROOT, eventually, person, sleep, startStack, textOf} from './stack.mjs';

const quiet = () => {};

// Starts the agent in the background; returns a function that stops it and waits for run().
// Agents still running when a test ends (it failed before stopping them) are stopped after it, so
// that a failure is reported rather than left reconnecting until the run times out.
const serving = new Set();
afterEach(async () => {
  for (const stop of [...serving]) await stop();
});

async function serve(agent) {
  const running = agent.run({signals: false});
  const stop = async () => {
    serving.delete(stop);
    agent.stop();
    await running;
  };
  serving.add(stop);
  await agent.ready();
  return stop;
}

const finishedFrom = (who, session) => (m) =>
  m.from === who && m.session_id === session && m.payload?.data?.status === 'finished';

test('a streamed reply arrives in numbered pieces and is recorded whole', async () => {
  const stack = await startStack();
  try {
    const agent = new Agent(stack.url, AGENT_KEY, {name: 'Echo', log: quiet});
    agent.onMessage(async (msg) => {
      const r = msg.reply();
      for (const word of ['You ', 'said: ', msg.text]) await r.write(word);
      await r.end();
    });
    const stop = await serve(agent);
    const ann = await person(stack);
    const session = await ann.ask('hello <there> & you');
    await ann.next(finishedFrom(agent.participantId, session));
    const pieces = ann.chats(session, agent.participantId);
    assert.deepEqual(pieces.map((p) => [p.status, p.index]), [['reply', 0], ['reply', 1], ['reply', 2], ['finished', 3]]);
    assert.equal(pieces.map((p) => p.content).join(''), 'You said: hello <there> & you');
    await eventually(() => stack.recorded(ann.channel, session).some((m) => m.role === 'assistant'), 10000, 'the reply recorded');
    assert.equal(textOf(stack.recorded(ann.channel, session).find((m) => m.role === 'assistant')), 'You said: hello <there> & you');
    ann.close();
    await stop();
  } finally {
    await stack.stop();
  }
});

test('a write larger than one message is cut into pieces that fit', async () => {
  const stack = await startStack();
  try {
    const text = '<&>'.repeat(10000) + 'é漢'.repeat(20000) + '\n"'.repeat(15000);
    const agent = new Agent(stack.url, AGENT_KEY, {log: quiet});
    agent.onMessage(async (msg) => {
      const r = msg.reply();
      await r.write(text);
      await r.end();
    });
    const stop = await serve(agent);
    const ann = await person(stack);
    const session = await ann.ask('a long one');
    await eventually(() => stack.recorded(ann.channel, session).some((m) => m.role === 'assistant'), 15000, 'the long reply recorded');
    assert.equal(textOf(stack.recorded(ann.channel, session).find((m) => m.role === 'assistant')), text);
    assert.ok(agent.connected);
    ann.close();
    await stop();
  } finally {
    await stack.stop();
  }
});

test('a stop aborts the handler and only a bare finished follows', async () => {
  const stack = await startStack();
  try {
    const agent = new Agent(stack.url, AGENT_KEY, {log: quiet});
    let aborted = false;
    agent.onMessage(async (msg) => {
      const r = msg.reply();
      await r.write('first piece');
      await new Promise((resolve) => msg.signal.addEventListener('abort', resolve));
      aborted = true;
      await r.write('never sent');
    });
    const stop = await serve(agent);
    const ann = await person(stack);
    const session = await ann.ask('go on and on');
    await ann.next((m) => m.from === agent.participantId && m.session_id === session);
    ann.send({type: 'stop_stream', channel: ann.channel, session_id: session,
              payload: {type: 'stop_stream', data: {reason: 'user_requested'}}});
    await eventually(() => aborted, 5000, 'the handler aborted');
    await sleep(500);
    assert.deepEqual(ann.chats(session, agent.participantId).map((p) => [p.content, p.status]),
                     [['first piece', 'reply'], ['', 'finished']]);
    await eventually(() => stack.recorded(ann.channel, session).some((m) => m.role === 'assistant'), 10000, 'the stopped reply recorded');
    // The session is free again: the next question is not held.
    await ann.ask('next question', session);
    await sleep(300);
    assert.ok(!ann.received.some((m) => m.type === 'message_hold'));
    ann.close();
    await stop();
  } finally {
    await stack.stop();
  }
});

test('the agent reconnects after the server restarts, and history holds the earlier turns', async () => {
  const stack = await startStack();
  try {
    const agent = new Agent(stack.url, AGENT_KEY, {log: quiet});
    const seen = [];
    agent.onMessage(async (msg) => {
      seen.push(await msg.history());
      const r = msg.reply();
      await r.write(`answer ${seen.length}`);
      await r.end();
    });
    const stop = await serve(agent);
    let ann = await person(stack);
    const session = await ann.ask('first question');
    await ann.next(finishedFrom(agent.participantId, session));
    await eventually(() => stack.recorded(ann.channel, session).some((m) => m.role === 'assistant'), 10000, 'answer 1 recorded');
    ann.close();
    await stack.stopHub();
    await eventually(() => !agent.connected, 5000, 'the agent noticing');
    await sleep(1000);
    await stack.startHub();
    await agent.ready();
    ann = await person(stack);
    await ann.ask('second question', session);
    await eventually(() => seen.length === 2, 10000, 'the second question answered');
    assert.deepEqual(seen[1], [{role: 'user', content: 'first question'}, {role: 'assistant', content: 'answer 1'},
                               {role: 'user', content: 'second question'}]);
    ann.close();
    await stop();
  } finally {
    await stack.stop();
  }
});

test('a wrong key ends run() with a clear error', async () => {
  const stack = await startStack();
  try {
    const agent = new Agent(stack.url, 'not-a-key', {log: quiet});
    await assert.rejects(agent.run({signals: false}), (e) => e instanceof KeyRefused && /refused the key/.test(e.message));
  } finally {
    await stack.stop();
  }
});

// The examples, run as programs.
async function exampleAnswer(example, stack, env = {}) {
  const child = spawn(process.execPath, [path.join(ROOT, 'examples/js', example), stack.url, AGENT_KEY],
                      {env: {...process.env, ...env}, stdio: 'ignore'});
  try {
    const ann = await person(stack);
    for (let i = 0; i < 50; ++i) {
      const session = await ann.ask('tea please');
      try {
        const done = await ann.next((m) => m.session_id === session && m.from?.startsWith('agent_') &&
                                      m.payload?.data?.status === 'finished', 3000);
        ann.close();
        return ann.chats(session, done.from).filter((d) => d.status === 'reply').map((d) => d.content).join('');
      } catch {
        // not joined yet
      }
    }
    throw new Error('the example never answered');
  } finally {
    child.kill('SIGTERM');
    if (child.exitCode === null) await new Promise((r) => child.once('exit', r));
    assert.equal(child.exitCode, 0);
  }
}

test('the echo example streams back what was said', async () => {
  const stack = await startStack();
  try {
    assert.equal((await exampleAnswer('echo-agent.mjs', stack)).trim(), 'You said: tea please');
  } finally {
    await stack.stop();
  }
});

test('the OpenAI-compatible example streams the model\'s answer', async () => {
  const stack = await startStack({llm: true});
  try {
    const answer = await exampleAnswer('openai-agent.mjs', stack,
                                       {LLM_ENDPOINT: `http://127.0.0.1:${stack.llmPort}/v1`, LLM_MODEL: 'm'});
    assert.equal(answer.trim(), 'Tea is steeped leaves.');
  } finally {
    await stack.stop();
  }
});
